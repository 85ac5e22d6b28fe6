/*
 * Exercises DayJournal against real files in a temporary directory. The tests open a journal,
 * append lines or plant a prepared text, then compare the file's exact bytes and what a second
 * Open reports. They cover the same day, another day, a line cut short, files of another format
 * and a path that cannot be opened.
 */
#include "sim/ctp/day_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace yv::ctp {
namespace {

namespace fs = std::filesystem;

// The directory name holds the process id and the test name, so tests running side by side do not
// share a file. SetUp also clears what an earlier process with the same id may have left.
class DayJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("day-journal-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "day.journal").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  fs::path dir_;
  std::string path_;
};

// Each journal lives in its own block, so its descriptor is closed before the next Open, as it
// would be across a restart.
TEST_F(DayJournalTest, ADayIsTakenBackOnlyOnItsOwnDay) {
  {
    auto journal = DayJournal::Open(path_, "20240105", 42);
    ASSERT_TRUE(journal.ok()) << journal.status().message();
    EXPECT_FALSE((*journal)->restored());
    EXPECT_EQ((*journal)->flow_id(), 42u);
    EXPECT_TRUE((*journal)->events().empty());
    (*journal)->Append("confirm 9999 u1");
    (*journal)->Append("depth SHFE.rb2405 5");
  }
  EXPECT_EQ(Text(), "day 20240105 flow 42\nconfirm 9999 u1\ndepth SHFE.rb2405 5\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // open() asks for 0600, so group and others get no access whatever the usual umask is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The same day: its flow and events, and new lines after them.
    auto journal = DayJournal::Open(path_, "20240105", 7);
    ASSERT_TRUE(journal.ok());
    EXPECT_TRUE((*journal)->restored());
    // The id in the file wins; the 7 passed to Open is used only when the file starts afresh.
    EXPECT_EQ((*journal)->flow_id(), 42u);
    EXPECT_EQ((*journal)->events(), (std::vector<std::string>{"confirm 9999 u1", "depth SHFE.rb2405 5"}));
    (*journal)->Append("confirm 9999 u2");
  }
  EXPECT_EQ(Text(), "day 20240105 flow 42\nconfirm 9999 u1\ndepth SHFE.rb2405 5\nconfirm 9999 u2\n");
  {
    // The next day starts empty.
    auto journal = DayJournal::Open(path_, "20240108", 7);
    ASSERT_TRUE(journal.ok());
    EXPECT_FALSE((*journal)->restored());
    EXPECT_EQ((*journal)->flow_id(), 7u);
    EXPECT_TRUE((*journal)->events().empty());
  }
  EXPECT_EQ(Text(), "day 20240108 flow 7\n");
}

TEST_F(DayJournalTest, ALineCutShortByACrashIsLeftOut) {
  // The last line has no newline, which is what marks it as unfinished.
  Write("day 20240105 flow 42\nconfirm 9999 u1\ninsert 9999 u1 1 10");
  auto journal = DayJournal::Open(path_, "20240105", 7);
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ((*journal)->events(), std::vector<std::string>{"confirm 9999 u1"});
  (*journal)->Append("confirm 9999 u2");
  // The journal is still open here: Append calls write() without a buffer of its own, so the text
  // can be read at once.
  EXPECT_EQ(Text(), "day 20240105 flow 42\nconfirm 9999 u1\nconfirm 9999 u2\n");

  // A first line cut short: the file starts afresh.
  Write("day 2024");
  journal = DayJournal::Open(path_, "20240105", 7);
  ASSERT_TRUE(journal.ok());
  EXPECT_FALSE((*journal)->restored());
  // "day 2024" has no whole line but begins with "day ", so it is taken for a header cut short and
  // not for a foreign file.
  EXPECT_EQ(Text(), "day 20240105 flow 7\n");
}

TEST_F(DayJournalTest, AFileThatIsNoDayJournalIsLeftAlone) {
  // The texts fail on the first word, on a flow id that is no number, and on a missing flow part.
  // The last two do name the day being opened, and are refused all the same.
  for (const std::string text : {"[front]\nfront_id = 1\n", "day 20240105 flow x\n", "day 20240105\n"}) {
    SCOPED_TRACE(text);
    Write(text);
    auto journal = DayJournal::Open(path_, "20240105", 7);
    ASSERT_FALSE(journal.ok());
    EXPECT_EQ(journal.status().message(), path_ + " is not a day journal of ctp-sim-front");
    EXPECT_EQ(Text(), text);
  }
  // O_CREAT makes the file but not its missing parent directory, so open() itself fails.
  EXPECT_EQ(DayJournal::Open((dir_ / "no" / "such").string(), "20240105", 7).status().code(), StatusCode::kIoError);
}

}  // namespace
}  // namespace yv::ctp
