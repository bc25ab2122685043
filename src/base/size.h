// Fixed in-memory sizes used by every memory estimate of the engine.
//
// Each Size() method adds these constants to the lengths of the texts and
// byte strings a record holds; they are the sizes of this platform's types.
#ifndef VESKO_BASE_SIZE_H_
#define VESKO_BASE_SIZE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesko::size {

inline constexpr std::size_t SizeOfBool = sizeof(bool);
inline constexpr std::size_t SizeOfFloat32 = sizeof(float);
inline constexpr std::size_t SizeOfFloat64 = sizeof(double);
inline constexpr std::size_t SizeOfInt = sizeof(std::int64_t);
inline constexpr std::size_t SizeOfMap = sizeof(std::unordered_map<std::string, int>);
inline constexpr std::size_t SizeOfPtr = sizeof(void*);
inline constexpr std::size_t SizeOfSlice = sizeof(std::vector<int>);
inline constexpr std::size_t SizeOfString = sizeof(std::string);
inline constexpr std::size_t SizeOfUint8 = sizeof(std::uint8_t);
inline constexpr std::size_t SizeOfUint16 = sizeof(std::uint16_t);
inline constexpr std::size_t SizeOfUint32 = sizeof(std::uint32_t);
inline constexpr std::size_t SizeOfUint64 = sizeof(std::uint64_t);

}  // namespace vesko::size

#endif  // VESKO_BASE_SIZE_H_
