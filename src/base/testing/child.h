// Running this test program again as a child process that runs one test.
#ifndef VESKO_BASE_TESTING_CHILD_H_
#define VESKO_BASE_TESTING_CHILD_H_

#include <string>
#include <vector>

namespace vesko::testing {

// The environment ("NAME=value" entries) for this test program started again
// with a --gtest_filter naming one test: the parent's, then `extra`. The
// sharding variables are left out: a test program run as shares would
// otherwise run the child's one test only in the share it falls into, and
// every other share's child would run nothing.
std::vector<std::string> ChildTestEnvironment(const std::vector<std::string>& extra);

}  // namespace vesko::testing

#endif  // VESKO_BASE_TESTING_CHILD_H_
