// The yes/no confirmation of destructive commands.
#ifndef VESKO_CMD_PROMPT_H_
#define VESKO_CMD_PROMPT_H_

#include <istream>
#include <ostream>
#include <string_view>

namespace vesko::cmd {

// Asks "question [Y/n] " (or "[y/N] " when the default is no) on `err` and
// reads one line of `in`: empty (also at the end of the input or on a read
// error) gives the default, "y"/"yes" true and "n"/"no" false in any case
// and surrounded by white space; anything else asks again.
bool YesNoPrompt(std::istream& in, std::ostream& err, std::string_view question, bool default_yes);
// The same on standard input and standard error.
bool YesNoPrompt(std::string_view question, bool default_yes);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_PROMPT_H_
