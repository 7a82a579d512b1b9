// Makes an enciphered rule bundle ("rules/qm.dat") from rule text, enciphered
// with the key table the proxy is built with, so a rule server can publish it.
//
//   quillmere-bundle -o OUT.dat [-n ENTRY_NAME] RULE_TEXT_FILE
//
// The output appears whole or not at all: it is written to a temporary file
// beside it, read back and checked, and then renamed over OUT.dat.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "adblock/bulkfile.h"
#include "common/c_ptr.h"
#include "common/settings.h"

namespace {

constexpr const char PROGRAM[] = "quillmere-bundle";
constexpr mode_t OUTPUT_MODE = 0644;  // a rule server's web root must read it

void usage(FILE *to) {
  fprintf(to,
          "usage: %s -o OUT.dat [-n ENTRY_NAME] RULE_TEXT_FILE\n"
          "  -o OUT.dat     bundle to write (replaced atomically)\n"
          "  -n ENTRY_NAME  name of the entry (default \"%s\")\n",
          PROGRAM, BULK_RULES_ENTRY);
}

// Reads the whole input; refuses anything that could not fit in a bundle
// before reading it.
bool read_input(const char *path, ks_string *text) {
  const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    fprintf(stderr, "%s: cannot read %s: %s\n", PROGRAM, path, strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(BULK_FILE_MAX)) {
    fprintf(stderr, "%s: %s: %lld bytes of rule text make a bundle over %zu bytes\n", PROGRAM, path,
            static_cast<long long>(st.st_size), BULK_FILE_MAX);
    return false;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fprintf(stderr, "%s: cannot read %s: %s\n", PROGRAM, path, strerror(errno));
      return false;
    }
    if (got == 0) return true;
    const uint32_t before = text->l;
    ks_append(text, chunk, static_cast<uint32_t>(got));
    if (text->l != before + got) {
      fprintf(stderr, "%s: out of memory reading %s\n", PROGRAM, path);
      return false;
    }
    if (text->l > BULK_FILE_MAX) {
      fprintf(stderr, "%s: %s: rule text makes a bundle over %zu bytes\n", PROGRAM, path,
              BULK_FILE_MAX);
      return false;
    }
  }
}

// Removes the temporary file unless it was renamed into place.
struct temp_file {
  std::string path;
  bool keep = false;
  ~temp_file() {
    if (!path.empty() && !keep) unlink(path.c_str());
  }
};

bool write_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    const ssize_t put = write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool publish(const char *out_path, const ks_string &bundle, const char *entry,
             const ks_string &text) {
  temp_file temp{std::string(out_path) + ".XXXXXX"};
  unique_fd fd(mkostemp(temp.path.data(), O_CLOEXEC));
  if (!fd) {
    temp.path.clear();
    fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_path, strerror(errno));
    return false;
  }
  if (!write_all(fd.get(), bundle.s, bundle.l) || fchmod(fd.get(), OUTPUT_MODE) != 0 ||
      fsync(fd.get()) != 0 || fd.close() != 0) {
    fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, temp.path.c_str(), strerror(errno));
    return false;
  }

  // What the proxy will read back must be exactly the rule text.
  ks_string check;
  const int rc = bulk_read_file(temp.path.c_str(), entry, &check);
  if (rc != BULK_OK || check.view() != text.view()) {
    fprintf(stderr, "%s: %s does not read back (result %d)\n", PROGRAM, temp.path.c_str(), rc);
    return false;
  }

  if (rename(temp.path.c_str(), out_path) != 0) {
    fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_path, strerror(errno));
    return false;
  }
  temp.keep = true;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *out_path = nullptr;
  const char *entry = BULK_RULES_ENTRY;
  int opt;
  while ((opt = getopt(argc, argv, "o:n:h")) != -1) {
    switch (opt) {
      case 'o':
        out_path = optarg;
        break;
      case 'n':
        entry = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (out_path == nullptr || optind + 1 != argc) {
    usage(stderr);
    return 2;
  }
  const char *in_path = argv[optind];
  const size_t entry_length = strlen(entry);
  if (entry_length == 0 || entry_length >= BULK_NAME_SIZE) {
    fprintf(stderr, "%s: the entry name must have 1 to %zu bytes\n", PROGRAM, BULK_NAME_SIZE - 1);
    return 2;
  }

  ks_string text;
  if (!read_input(in_path, &text)) return 1;
  if (text.empty()) {
    fprintf(stderr, "%s: %s: no rule text (an entry cannot be empty)\n", PROGRAM, in_path);
    return 1;
  }

  uint8_t key[BULK_KEY_SIZE];
  bulk_key_from_table(BUNDLE_KEY_TABLE, key);
  const bulk_entry entries[] = {
      {entry, {reinterpret_cast<const uint8_t *>(text.s), text.l}},
  };
  ks_string bundle;
  const int rc = bulk_write(entries, key, &bundle);
  explicit_bzero(key, sizeof key);
  if (rc == BULK_TOO_LARGE) {
    fprintf(stderr, "%s: %s: %u bytes of rule text make a bundle over %zu bytes\n", PROGRAM,
            in_path, text.l, BULK_FILE_MAX);
    return 1;
  }
  if (rc != BULK_OK) {
    fprintf(stderr, "%s: cannot make the bundle (result %d)\n", PROGRAM, rc);
    return 1;
  }
  if (!publish(out_path, bundle, entry, text)) return 1;
  return 0;
}
