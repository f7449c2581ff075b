// Lexical path handling as Go's path/filepath does it on Unix. No file system access except in
// Abs (the current directory) and Glob (directory listings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace harbex::sys::path {

std::string Clean(std::string_view p);
std::string Join(std::initializer_list<std::string_view> elems);  // empty elements ignored; cleaned
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);
Result<std::string> Abs(std::string_view p);
// filepath.Rel: fails when one path is absolute and the other relative, or the target cannot
// be reached lexically.
Result<std::string> Rel(std::string_view base, std::string_view target);
// Strict lexical containment: Rel(root, p) succeeds and is not ".", ".." or "../...".
bool Within(std::string_view root, std::string_view p);
// filepath.Match / filepath.Glob (matches in lexical order; a bad pattern is an error).
Result<bool> Match(std::string_view pattern, std::string_view name);
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace harbex::sys::path
