/*
 * Exercises the journal against real files in a temporary folder. The usual course is to append
 * through one journal, let it close at the end of a block, and open the same path again, because
 * the records Open loads are how the file's content is seen. Between the two, single tests delete
 * an account, damage bytes, write from several threads or kill the writing process.
 */
#include "platform/tradegw/serv/order_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace yv::tradegw {
namespace {

namespace fs = std::filesystem;

// Id, status and account are what the tests vary and compare; the other fields are fixed filler.
core::api::Order MakeOrder(const std::string& id, int32_t status, const std::string& account = "a1") {
  core::api::Order o;
  o.set_cl_ord_id(id);
  o.set_account_id(account);
  o.set_symbol("SHFE.rb2410");
  o.set_status(status);
  o.set_volume(1);
  return o;
}

class OrderJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/order_journal_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The data folder does not exist yet, so the first Open of a test also has to create it.
    path_ = dir_ + "/data/orders.journal";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // On failure returns an Opened without a journal, which is why tests assert the pointer before
  // using it.
  OrderJournal::Opened Open(const OrderJournal::Keep& keep = nullptr) {
    auto opened = OrderJournal::Open(path_, keep);
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    return opened.ok() ? std::move(*opened) : OrderJournal::Opened{};
  }

  // `orders` is taken by value and outlives the call, so the pointers stay valid. ASSERT_TRUE
  // returns from this helper only, not from the calling test.
  static void Append(OrderJournal& journal, std::vector<core::api::Order> orders) {
    std::vector<const core::api::Order*> records;
    for (const core::api::Order& o : orders) records.push_back(&o);
    ASSERT_TRUE(journal.Append(records).ok());
  }

  // Turns records into text such as "c1=10", so one comparison covers ids, states and order.
  static std::vector<std::string> Statuses(const std::vector<core::api::Order>& orders) {
    std::vector<std::string> out;
    for (const core::api::Order& o : orders) out.push_back(o.cl_ord_id() + "=" + std::to_string(o.status()));
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(OrderJournalTest, ADeletedAccountsRecordsAreNotLoadedAgain) {
  {
    auto journal = Open().journal;
    ASSERT_TRUE(journal);
    // c1 and c3 belong to the account forgotten next, c2 does not; c4 is written after the mark.
    // Hence c2 and c4 are expected.
    Append(*journal, {MakeOrder("c1", 10, "reuse1"), MakeOrder("c2", 10, "other"), MakeOrder("c3", 2, "reuse1")});
    const std::vector<std::string> deleted{"reuse1"};
    ASSERT_TRUE(journal->Forget(deleted).ok());
    // A later account of the same id: its records stay.
    Append(*journal, {MakeOrder("c4", 10, "reuse1")});
  }
  auto [journal, loaded] = Open();
  ASSERT_TRUE(journal);
  EXPECT_EQ(Statuses(loaded), (std::vector<std::string>{"c2=10", "c4=10"}));
  // The marks are not written again: the compacted file loads the same.
  journal.reset();
  // The previous journal is closed first: its descriptor would go on writing to the file that this
  // Open replaces.
  auto again = Open();
  ASSERT_TRUE(again.journal);
  EXPECT_EQ(Statuses(again.loaded), (std::vector<std::string>{"c2=10", "c4=10"}));
}

TEST_F(OrderJournalTest, KeepsTheLastRecordOfEachOrderAcrossReopens) {
  {
    auto [journal, loaded] = Open();
    ASSERT_TRUE(journal);
    EXPECT_TRUE(loaded.empty());
    Append(*journal, {MakeOrder("c1", 10), MakeOrder("c2", 10), MakeOrder("c3", 10, "gone")});
    Append(*journal, {MakeOrder("c1", 1)});
    // c1 is written after c2 here, which puts c2 first in the expected list although c1 was
    // created earlier.
    Append(*journal, {MakeOrder("c2", 8), MakeOrder("c1", 3)});
  }
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto full = static_cast<uint64_t>(st.st_size);
  {
    // The last record of each, in the order of their last writes; records `keep` refuses are dropped.
    auto [journal, loaded] = Open([](const core::api::Order& o) { return o.account_id() != "gone"; });
    ASSERT_TRUE(journal);
    EXPECT_EQ(Statuses(loaded), (std::vector<std::string>{"c2=8", "c1=3"}));
    // Six records were written and two are kept, so the compacted file has to be smaller.
    EXPECT_LT(journal->size(), full) << "the file holds the kept records alone";
    Append(*journal, {MakeOrder("c4", 10)});
  }
  // Opened without a filter: c3 stays away because the previous Open did not write it into the new
  // file.
  auto [journal, loaded] = Open();
  EXPECT_EQ(Statuses(loaded), (std::vector<std::string>{"c2=8", "c1=3", "c4=10"}));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(OrderJournalTest, ADamagedTailEndsTheReadingAndIsDropped) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // The first and third case ruin the last record, k3; the other two add junk behind it and leave
  // all three orders readable. Junk containing zero bytes is appended with an explicit length, as
  // a plain C string would end at the first of them.
  const Case cases[] = {
      {"a record cut short", [](std::string& b) { b.resize(b.size() - 3); }},
      {"a header cut short", [](std::string& b) { b.append("\x05\x00", 2); }},
      {"a payload byte changed", [](std::string& b) { b[b.size() - 2] = static_cast<char>(b[b.size() - 2] ^ 0x55); }},
      {"a length beyond any record", [](std::string& b) { b.append("\xff\xff\xff\x7f\x00\x00\x00\x00xyz", 11); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so nothing of the previous one is loaded.
    fs::remove_all(dir_ + "/data");
    {
      auto journal = Open().journal;
      ASSERT_TRUE(journal);
      Append(*journal, {MakeOrder("k1", 10), MakeOrder("k2", 1)});
      Append(*journal, {MakeOrder("k3", 10)});
    }
    std::string bytes;
    {
      std::ifstream in(path_, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    c.damage(bytes);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Open reads the file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    const bool last_damaged =
        std::string(c.name) == "a record cut short" || std::string(c.name) == "a payload byte changed";
    {
      auto [journal, loaded] = Open();
      ASSERT_TRUE(journal);
      EXPECT_EQ(loaded.size(), last_damaged ? 2u : 3u);
      Append(*journal, {MakeOrder("k4", 10)});  // starts on a record boundary
    }
    auto [journal, loaded] = Open();
    // The surviving orders plus k4: 2 + 1 or 3 + 1. Had the bad tail stayed in front of k4,
    // reading would stop before it.
    EXPECT_EQ(loaded.size(), last_damaged ? 3u : 4u);
    EXPECT_EQ(loaded.back().cl_ord_id(), "k4");
  }
}

TEST_F(OrderJournalTest, AppendsFromManyThreadsStayWhole) {
  {
    auto journal = Open().journal;
    ASSERT_TRUE(journal);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&journal, t] {
        for (int i = 0; i < 250; ++i) {
          // Both records of a batch are for the same order, so the later status must win however
          // the threads interleave.
          std::vector<core::api::Order> batch = {MakeOrder("t" + std::to_string(t) + "-" + std::to_string(i), 10),
                                                 MakeOrder("t" + std::to_string(t) + "-" + std::to_string(i), 1)};
          std::vector<const core::api::Order*> records = {&batch[0], &batch[1]};
          EXPECT_TRUE(journal->Append(records).ok());
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  auto [journal, loaded] = Open();
  // 4 threads times 250 ids, each loaded once.
  ASSERT_EQ(loaded.size(), 1000u);
  for (const core::api::Order& o : loaded) EXPECT_EQ(o.status(), core::api::OrderStatus_New) << o.cl_ord_id();
}

// What an append wrote is there after a kill -9 of the writer at any moment.
TEST_F(OrderJournalTest, RecordsAppendedBeforeAKillSurviveIt) {
  Open();  // the folder and the file
  // The child reports each index through this pipe after its Append has returned.
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  const pid_t writer = fork();
  // The child never leaves this block: it loops until it is killed or ends through _exit, which
  // skips the exit handlers inherited from the test process. The codes 3, 4 and 5 tell the failing
  // step.
  if (writer == 0) {
    close(progress[0]);
    auto opened = OrderJournal::Open(path_, nullptr);
    if (!opened.ok()) _exit(3);
    for (uint32_t i = 0;; ++i) {
      core::api::Order order = MakeOrder("w" + std::to_string(i), 10);
      order.set_ord_rej_reason_detail(std::string(200, 'x'));
      const core::api::Order* record = &order;
      if (!opened->journal->Append({&record, 1}).ok()) _exit(4);
      if (write(progress[1], &i, sizeof i) != sizeof i) _exit(5);
    }
  }
  // With the parent's write end closed, a child that dies early makes read return 0 and the
  // assertion fail, instead of blocking forever.
  close(progress[1]);
  uint32_t acknowledged = 0;
  // The last value read is 1999; the child may be well ahead of it by then.
  for (int n = 0; n < 2000; ++n) ASSERT_EQ(read(progress[0], &acknowledged, sizeof acknowledged), 4);
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
  close(progress[0]);
  auto [journal, loaded] = Open();
  // At least, not exactly: records written after the last index read may be there as well. With
  // 1999 acknowledged, 2000 orders must load.
  ASSERT_GE(loaded.size(), acknowledged + 1u);
  for (uint32_t i = 0; i <= acknowledged; ++i) EXPECT_EQ(loaded[i].cl_ord_id(), "w" + std::to_string(i));
}

}  // namespace
}  // namespace yv::tradegw
