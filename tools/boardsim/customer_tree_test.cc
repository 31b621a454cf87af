// The /customer archive in the customer partition: whole archives are unpacked, anything
// else (erased, cut short, unsafe paths) leaves the tree as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/boardsim/customer_tree.h"

namespace {

namespace fs = std::filesystem;

// Returns the whole file as bytes; the result is empty when the file cannot be opened.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CustomerTreeTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named by pid and test name. Its tree holds info/version
  // "1.0.0" and keep "mine", and mtd is 64 KiB of 0xFF, the size of an erased partition.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ctree-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "customer" / "info");
    std::ofstream(dir_ / "customer" / "info" / "version") << "1.0.0";
    std::ofstream(dir_ / "customer" / "keep") << "mine";
    std::ofstream(dir_ / "mtd", std::ios::binary) << std::string(0x10000, '\xFF');
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Unpacking replaces only the files in the archive: "keep" survives, a new directory is created
// and the partition keeps its size.
TEST_F(CustomerTreeTest, WholeArchiveReplacesItsFilesOnly) {
  ASSERT_TRUE(boardsim::WriteCustomerPartition((dir_ / "mtd").string(), {{"info/version", "2.0"}, {"www/a.txt", "x"}}));
  EXPECT_EQ(fs::file_size(dir_ / "mtd"), 0x10000u);
  std::string why;
  ASSERT_TRUE(boardsim::UnpackCustomerPartition((dir_ / "mtd").string(), (dir_ / "customer").string(), &why)) << why;
  EXPECT_EQ(Read(dir_ / "customer" / "info" / "version"), "2.0");
  EXPECT_EQ(Read(dir_ / "customer" / "www" / "a.txt"), "x");
  EXPECT_EQ(Read(dir_ / "customer" / "keep"), "mine");
}

TEST_F(CustomerTreeTest, DamagedOrUnsafeArchivesChangeNothing) {
  const std::string good = boardsim::UstarArchive({{"info/version", "3.0"}, {"b", std::string(2000, 'b')}});
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"erased", std::string(0x10000, '\xFF')},
      {"cut in the second file", good.substr(0, 1024) + std::string(0x10000, '\xFF')},
      {"header byte changed", [&] {
         std::string d = good;
         // Changing a name byte leaves the stored checksum wrong.
         d[0] = 'J';
         return d;
       }()},
      {"path leaves the tree", boardsim::UstarArchive({{"../escape", "x"}})},
      {"absolute path", boardsim::UstarArchive({{"/etc/passwd", "x"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ / "mtd", std::ios::binary | std::ios::trunc) << c.data;
    std::string why;
    EXPECT_FALSE(boardsim::UnpackCustomerPartition((dir_ / "mtd").string(), (dir_ / "customer").string(), &why));
    EXPECT_FALSE(why.empty());
    // The original version text shows that no file was written; the check below shows that nothing
    // escaped the tree.
    EXPECT_EQ(Read(dir_ / "customer" / "info" / "version"), "1.0.0");
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
  }
}

}  // namespace
