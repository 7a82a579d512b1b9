// The updater's local files: the digest a download is checked against, and
// the temporary file a download is written to before it replaces its
// destination. Below the rule and program updates and the subscriptions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of an MD5 digest as text.
inline constexpr size_t MD5_TEXT_LENGTH = 32;

// MD5 as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// Of a whole file read through `fd` from its start; empty on a read error.
std::string md5_of_fd(int fd);
// Of the file at `path`; empty when it cannot be read.
std::string md5_of_file(const char *path);

// Whether `text` is MD5_TEXT_LENGTH hexadecimal digits, either case.
bool is_digest_text(std::string_view text);

// A new file in the directory of `destination` that no one else can have
// planted: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, a random name. Its path goes
// to `temp_path`; the descriptor, or -1.
int create_temp_beside(const char *destination, std::string *temp_path);
