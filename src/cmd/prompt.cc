/*
 * Asks a yes/no question until a line reduces to an answer it knows. The short overload supplies
 * std::cin and std::cerr, so the question stays out of a command's standard output.
 */
#include "cmd/prompt.h"

#include <iostream>
#include <string>

namespace vesko::cmd {

namespace {

std::string NormalizedAnswer(std::string line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = line.size();
  while (b < e && blank(line[b])) ++b;
  while (e > b && blank(line[e - 1])) --e;
  std::string out = line.substr(b, e - b);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool YesNoPrompt(std::istream& in, std::ostream& err, std::string_view question, bool default_yes) {
  while (true) {
    err << question << " [" << (default_yes ? "Y/n" : "y/N") << "] ";
    err.flush();
    std::string line;
    // Clearing the line makes a failed read count as an empty answer, so a closed input ends the
    // loop instead of repeating the question forever.
    if (!std::getline(in, line)) line.clear();  // end of input or a read error: the default
    const std::string answer = NormalizedAnswer(std::move(line));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

bool YesNoPrompt(std::string_view question, bool default_yes) {
  return YesNoPrompt(std::cin, std::cerr, question, default_yes);
}

}  // namespace vesko::cmd
