// avctl image: keys, signing at build time and the signature check against a public key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "image_cmd.h"

namespace {

// The exit code together with everything the command wrote to each stream.
struct Result {
  int rc;
  std::string out, err;
};

// Runs the command in-process, with string streams in place of stdout and stderr.
Result Image(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int rc = avctl::ImageCommand(args, out, err);
  return {rc, out.str(), err.str()};
}

TEST(ImageCommand, SignedImagesAreCheckedAgainstTheGivenKey) {
  // The process id goes into the directory name so that concurrent runs do not share files.
  const std::string dir = std::filesystem::temp_directory_path() / ("avctl-image-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(Image({"keygen", "--out", dir + "/release"}).rc, 0);
  ASSERT_EQ(Image({"keygen", "--out", dir + "/other"}).rc, 0);
  // With no --part, the image gets the customer partition of a fresh virtual board.
  Result r = Image({"build", "--version", "2.1", "--key", dir + "/release.key", "--out", dir + "/signed.bin"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(", signed"), std::string::npos) << r.out;
  ASSERT_EQ(Image({"build", "--version", "2.1", "--out", dir + "/plain.bin"}).rc, 0);

  struct Case {
    std::string image, key;
    int rc;
    std::string says;
  } cases[] = {
      {"signed.bin", "release.pub", 0, "ok, signature good"},
      {"signed.bin", "other.pub", 1, "refused: bad signature"},
      {"plain.bin", "release.pub", 1, "refused: image is not signed"},
      {"signed.bin", "missing.pub", 1, "cannot read the key"},
  };
  // The expected text is searched in out and err together, because success goes to out and
  // refusals go to err.
  for (const Case& c : cases) {
    r = Image({"check", dir + "/" + c.image, "--key", dir + "/" + c.key});
    EXPECT_EQ(r.rc, c.rc) << c.image << " " << c.key << ": " << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.image << " " << c.key << ": " << r.out << r.err;
  }
  // A key that cannot sign leaves no image behind.
  r = Image({"build", "--version", "2.1", "--key", dir + "/release.pub", "--out", dir + "/bad.bin"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/bad.bin"));
  std::filesystem::remove_all(dir);
}

}  // namespace
