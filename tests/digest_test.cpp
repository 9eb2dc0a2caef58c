// SHA-256: the published test vectors, in pieces and whole, and files that
// cannot be read without waiting or at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "digest/sha256.h"

namespace fs = std::filesystem;

namespace {

struct Vector {
  std::string input;
  const char* sha256;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, GivesThePublishedDigestsWholeAndInPieces) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(v.input), v.sha256);
    Sha256 pieces;
    for (size_t at = 0; at < v.input.size(); at += 7) pieces.add(v.input.substr(at, 7));
    EXPECT_EQ(pieces.hex(), v.sha256);
  }
}

class Sha256File : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(folder_); }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_ = fs::temp_directory_path() / ("digest_test_" + std::to_string(getpid()));
};

TEST_F(Sha256File, DigestsARegularFileOverSeveralBlocks) {
  const std::string bytes = kVectors[3].input + kVectors[3].input;  // two blocks of 1 MB and a part
  std::ofstream(folder_ / "two.bin", std::ios::binary) << bytes;
  FileDigest digest;
  std::string error;
  ASSERT_TRUE(sha256OfFile((folder_ / "two.bin").string(), &digest, &error)) << error;
  EXPECT_EQ(digest.bytes, bytes.size());
  EXPECT_EQ(digest.sha256, sha256Hex(bytes));
}

TEST_F(Sha256File, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(folder_ / "folder");
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"pipe", "not a regular file"}, {"folder", "not a regular file"}, {"missing", "No such file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileDigest digest;
    std::string error;
    EXPECT_FALSE(sha256OfFile((folder_ / c.name).string(), &digest, &error));
    EXPECT_NE(error.find((folder_ / c.name).string() + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
