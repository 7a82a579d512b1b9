// The update client: trusted roots, the HTTP(S) client, identity and the
// update steps.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "https/trusted_roots.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under the build tree, removed at the end of the test.
class temp_dir {
 public:
  temp_dir() {
    std::string pattern = std::string(QM_BINARY_DIR) + "/update_test.XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~temp_dir() { fs::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct crt_chain {
  crt_chain() { mbedtls_x509_crt_init(&chain); }
  ~crt_chain() { mbedtls_x509_crt_free(&chain); }
  crt_chain(const crt_chain &) = delete;
  crt_chain &operator=(const crt_chain &) = delete;
  int count() const {
    int n = 0;
    for (const mbedtls_x509_crt *c = &chain; c != nullptr && c->raw.p != nullptr; c = c->next) ++n;
    return n;
  }
  mbedtls_x509_crt chain;
};

// The first certificate of a PEM bundle, with its armour.
std::string first_pem(const std::string &bundle) {
  size_t begin = bundle.find("-----BEGIN CERTIFICATE-----");
  const std::string end_mark = "-----END CERTIFICATE-----";
  size_t end = bundle.find(end_mark, begin);
  return bundle.substr(begin, end + end_mark.size() - begin) + "\n";
}

TEST(TrustedRoots, BuiltInBundleParsesWithManyRoots) {
  temp_dir dir;
  crt_chain roots;
  ASSERT_EQ(trusted_roots_load(dir.path().c_str(), &roots.chain), 0);
  EXPECT_GT(roots.count(), 100);
}

TEST(TrustedRoots, OverrideFileReplacesTheBuiltInBundle) {
  temp_dir dir;
  write_file(dir.path() + "/" + TRUSTED_ROOTS_FILE, first_pem(trusted_roots_builtin()));
  crt_chain roots;
  ASSERT_EQ(trusted_roots_load(dir.path().c_str(), &roots.chain), 0);
  EXPECT_EQ(roots.count(), 1);
}

TEST(TrustedRoots, BadOverrideFailsWithoutFallingBack) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not pem", "hello\n"},
      {"broken body", "-----BEGIN CERTIFICATE-----\nMIIBnotbase64!!\n-----END CERTIFICATE-----\n"},
      {"one good, one broken",
       first_pem(trusted_roots_builtin()) +
           "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path() + "/" + TRUSTED_ROOTS_FILE, c.text);
    crt_chain roots;
    EXPECT_EQ(trusted_roots_load(dir.path().c_str(), &roots.chain), TRUSTED_ROOTS_FILE_BAD);
  }
  if (geteuid() != 0) {
    // An override that exists but cannot be read is an error too (root reads anything).
    temp_dir dir;
    std::string path = dir.path() + "/" + TRUSTED_ROOTS_FILE;
    write_file(path, first_pem(trusted_roots_builtin()));
    chmod(path.c_str(), 0);
    crt_chain roots;
    EXPECT_EQ(trusted_roots_load(dir.path().c_str(), &roots.chain), TRUSTED_ROOTS_FILE_BAD);
  }
}

}  // namespace
