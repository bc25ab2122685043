// Helpers shared by the record operations of this package.
#ifndef VESKO_SERVER_MODEL_RECORDS_H_
#define VESKO_SERVER_MODEL_RECORDS_H_

#include "platform/sql/sql.h"
#include "server/model/history.h"

namespace vesko::server::model::internal {

// Reads id, created_at, updated_at, deleted_at from columns start..start+3.
inline Result<CommonFields> ReadCommon(const platform::sql::Row& r, int start) {
  CommonFields c;
  c.id = r.Uint(start);
  VESKO_ASSIGN_OR_RETURN(c.created_at, r.Time(start + 1));
  VESKO_ASSIGN_OR_RETURN(c.updated_at, r.Time(start + 2));
  VESKO_ASSIGN_OR_RETURN(c.deleted_at, r.NullableTime(start + 3));
  return c;
}

}  // namespace vesko::server::model::internal

#endif  // VESKO_SERVER_MODEL_RECORDS_H_
