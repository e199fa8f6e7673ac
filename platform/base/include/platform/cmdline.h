// Windows command-line rules: splitting a command line into arguments and joining arguments
// into a command line that splits back to the same arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits by the rules of the C runtime and CommandLineToArgvW: blanks and tabs separate
// arguments; double quotes group; 2n backslashes before a quote give n backslashes and the quote
// groups, 2n+1 give n backslashes and a literal quote; other backslashes are literal; inside
// quotes, two quotes give one literal quote. The first argument (the program) takes no
// backslash escapes: it runs to the next blank, or between quotes to the closing quote.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// Quotes and escapes each argument only where needed, so that SplitCommandLine gives back
// exactly `args`.
std::string JoinCommandLine(const std::vector<std::string>& args);

// One argument in the form JoinCommandLine uses (quoted where needed).
std::string QuoteArgument(std::string_view arg);

}  // namespace platform

// The Windows-shaped entry point: returns an array of `*count` arguments, or null when the
// command line is empty. The array is one allocation; free it with LocalFree.
wchar_t** CommandLineToArgvW(const wchar_t* command_line, int* count);
void* LocalFree(void* memory);
