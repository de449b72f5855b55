// tezmar-tools sequence and batch: name order, the same flows as compute, bad pairs skipped, resume after an
// interruption, shards that cover every pair once, and the runner's refusals.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using toolstest::Result;

// Cheap parameters: these tests are about the runner, not the flow.
const std::string kCheap = " --fp-iters 1 --lin-iters 2 ";

// Builds inputs inside the test's own directory and lists what a run left behind. The tests judge
// the tool from outside, by exit status, printed summary and files.
class ToolsBatch : public toolstest::Tools {
protected:
  // n frames alternating between the two generated ones, as <prefix><i>.ppm in `folder`.
  std::vector<std::string> frames(const std::string& folder, int n) {
    // The folder may already exist, but copy_file throws if a frame does, so a test can fill each
    // folder only once. That includes the "list" folder, which pairList fills itself.
    fs::create_directories(dir.file(folder));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back(dir.file(folder + "/f" + std::to_string(i) + ".ppm"));
      fs::copy_file(i % 2 ? frame2 : frame1, names.back());
    }
    return names;
  }

  // A list of `n` pairs named p0.flo ... in a list file beside the frames (relative paths).
  std::string pairList(int n) {
    // All pairs use the same two frames and differ only in output name, so an output file tells
    // which pair produced it.
    frames("list", 2);
    std::string text;
    for (int i = 0; i < n; ++i) text += "f0.ppm f1.ppm p" + std::to_string(i) + ".flo\n";
    testutil::writeBytes(dir.file("list/pairs.txt"), text);
    return dir.file("list/pairs.txt");
  }

  static std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    // A folder that was never created counts as empty instead of making directory_iterator throw.
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(ToolsBatch, SequenceInNameOrderGivesComputesFlowsAndResumes) {
  // The name order is f0, f1, f1b, f2, since '.' sorts before 'b'. That gives the pairs f0-f1,
  // f1-f1b and f1b-f2, named after their first frame, so f2 has no outputs.
  frames("seq", 3);
  // A PNG frame sorts between them, other files are not frames.
  writePng(dir.file("seq/f1b.png"), readRaster(frame1));
  testutil::writeBytes(dir.file("seq/notes.txt"), "not a frame");
  const std::string out = dir.file("out");
  Result r = run("sequence " + dir.file("seq") + " " + out + " --backward --color --jobs 2 --threads 3" + kCheap);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sequence: 3 pairs in shard 0/1: 3 computed, 0 complete before, 0 failed"), std::string::npos)
      << r.out;
  std::set<std::string> expected;
  for (const std::string stem : {"f0", "f1", "f1b"})
    for (const std::string suffix : {".flo", ".backward.flo", ".consistency.png", ".color.png"})
      expected.insert(stem + suffix);
  EXPECT_EQ(filesIn(out), expected);

  // Pair f1b -> f2 on its share of the threads gives compute's flow on all of them.
  ASSERT_EQ(run("compute " + dir.file("seq/f1b.png") + " " + dir.file("seq/f2.ppm") + " " + dir.file("c.flo") +
                " --backward " + dir.file("cb.flo") + " --quiet" + kCheap)
                .status,
            0);
  EXPECT_EQ(testutil::readBytes(out + "/f1b.flo"), testutil::readBytes(dir.file("c.flo")));
  EXPECT_EQ(testutil::readBytes(out + "/f1b.backward.flo"), testutil::readBytes(dir.file("cb.flo")));

  // A second run finds everything complete; a removed output is computed again, alone.
  const auto written = fs::last_write_time(out + "/f0.flo");
  // A pair counts as complete only when all its requested outputs exist. Removing one of f1's four
  // files makes that pair run again, while the unchanged time of f0.flo shows that it was not
  // rewritten.
  fs::remove(out + "/f1.color.png");
  r = run("sequence " + dir.file("seq") + " " + out + " --backward --color" + kCheap);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 computed, 2 complete before, 0 failed"), std::string::npos) << r.out;
  EXPECT_EQ(fs::last_write_time(out + "/f0.flo"), written);
  EXPECT_EQ(filesIn(out), expected);
}

TEST_F(ToolsBatch, BadPairsAreReportedAndTheBatchGoesOn) {
  frames("list", 2);
  testutil::writeBytes(dir.file("list/pairs.txt"),
                       "# frame1 frame2 [output]\n"
                       "f0.ppm f1.ppm\n"
                       "\n"
                       "f1.ppm missing.ppm m.flo\n"
                       "f1.ppm\n"
                       "f1.ppm f0.ppm f0.flo\n"
                       "f1.ppm f0.ppm back.png\n"
                       "f1.ppm f0.ppm back.txt\n");
  const std::string out = dir.file("out");
  Result r = run("batch " + dir.file("list/pairs.txt") + " " + out + kCheap);
  // Status 1 means that the batch ran but some pairs failed; a run refused as a whole ends with 2,
  // as in Refusals.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("6 pairs in shard 0/1: 2 computed, 0 complete before, 4 failed"), std::string::npos) << r.out;
  const std::string list = dir.file("list/pairs.txt");
  for (const std::string& message :
       {"File not found: " + dir.file("list/missing.ppm"),
        "batch: failed: " + dir.file("list/f1.ppm") + " " + dir.file("list/missing.ppm"),
        "batch: skipped: " + list + ":5: a list line holds two frame paths and optionally an output name, not 1",
        "batch: skipped: " + dir.file("list/f1.ppm") + " " + dir.file("list/f0.ppm") + ": its output " + out +
            "/f0.flo is also an earlier pair's",
        "batch: skipped: " + list + ":8: the output name back.txt does not end in .flo or .png"})
    EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
  // The failed pairs leave no file, not even m.flo, whose output name was valid.
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"f0.flo", "back.png"}));
}

TEST_F(ToolsBatch, ShardsCoverEveryPairExactlyOnce) {
  const std::string list = pairList(7);
  std::map<std::string, int> owners;
  for (int i = 0; i < 3; ++i) {
    const std::string out = dir.file("shard" + std::to_string(i));
    Result r = run("batch " + list + " " + out + " --shard " + std::to_string(i) + "/3" + kCheap);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : filesIn(out)) ++owners[name];
  }
  // Seven names show that no pair was left out, and a count of 1 for each shows that no two shards
  // computed the same one.
  ASSERT_EQ(owners.size(), 7u);
  for (const auto& [name, count] : owners) EXPECT_EQ(count, 1) << name;
  // Pair k belongs to shard k mod 3.
  EXPECT_EQ(filesIn(dir.file("shard1")), (std::set<std::string>{"p1.flo", "p4.flo"}));

  // A Slurm array 1-3 gives the same shards by default; --shard wins over it.
  Result slurm = run(
      "batch " + list + " " + dir.file("slurm") + kCheap,
      ("SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_COUNT=3 " + std::string(TEZMAR_TOOLS)).c_str());
  // Task numbers are taken relative to the array's minimum: task 2 with minimum 1 is index 1,
  // hence shard 1/3.
  ASSERT_EQ(slurm.status, 0) << slurm.err;
  EXPECT_EQ(filesIn(dir.file("slurm")), filesIn(dir.file("shard1")));
  Result given = run("batch " + list + " " + dir.file("given") + " --shard 0/3" + kCheap,
                     ("SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=3 " + std::string(TEZMAR_TOOLS)).c_str());
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(filesIn(dir.file("given")), filesIn(dir.file("shard0")));
}

TEST_F(ToolsBatch, InterruptedBatchResumesWithoutRecomputingOrTruncatedFiles) {
  const std::string list = pairList(8), out = dir.file("out");
  // The batch runs in a process group of its own, which is killed outright once the first pairs are done.
  const std::string pidFile = dir.file("pid");
  // setsid gives the batch its own process group and exec keeps the process id, so the id written
  // by echo $! also names the group. The batch runs in the background, so system returns at once.
  // It leaves out kCheap, which makes the pairs slower and leaves time to interrupt them.
  ASSERT_EQ(std::system(("setsid sh -c 'exec " + std::string(TEZMAR_TOOLS) + " batch " + list + " " + out +
                         " --jobs 1 --backward >/dev/null 2>&1' & echo $! >" + pidFile)
                            .c_str()),
            0);
  const int pid = std::stoi(testutil::readBytes(pidFile));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // With one job the pairs run in list order, so p1's consistency image marks the second pair. The
  // deadline keeps a stuck batch from hanging the test.
  while (!fs::exists(out + "/p1.consistency.png") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The minus sign addresses the whole group. SIGKILL cannot be caught, so the tool gets no chance
  // to tidy up. The command fails if the group has already gone.
  ASSERT_EQ(std::system(("kill -9 -" + std::to_string(pid)).c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Every output there is complete: an interrupted write leaves no file at all.
  const std::set<std::string> before = filesIn(out);
  ASSERT_FALSE(before.empty());
  std::map<std::string, fs::file_time_type> times;
  for (const std::string& name : before) {
    // A killed write may leave a temporary file; only files under their final names must be
    // complete.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) continue;
    if (name.find(".flo") != std::string::npos) {
      // A .flo file has a 12-byte header and two 4-byte floats per pixel, so a 64 x 48 flow takes
      // 12 + 24576 = 24588 bytes.
      EXPECT_EQ(fs::file_size(out + "/" + name), 12u + 8u * 64 * 48) << name;
    } else {
      EXPECT_EQ(readRaster(out + "/" + name).samples.size(), 64u * 48) << name;
    }
    times[name] = fs::last_write_time(out + "/" + name);
  }
  // If the last pair were already there, the kill would have come too late and there would be
  // nothing to resume.
  ASSERT_FALSE(fs::exists(out + "/p7.flo"));

  Result r = run("batch " + list + " " + out + " --jobs 2 --backward");
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t pairsBefore = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string p = "p" + std::to_string(i);
    // Adds 1 only if all three outputs were there before the second run; a pair cut off between
    // its files does not count.
    pairsBefore += times.count(p + ".flo") && times.count(p + ".backward.flo") && times.count(p + ".consistency.png");
  }
  EXPECT_GE(pairsBefore, 2u);
  // The leading comma and space keep a count of 2 from matching inside 12.
  EXPECT_NE(r.out.find(", " + std::to_string(pairsBefore) + " complete before"), std::string::npos) << r.out;
  for (const auto& [name, time] : times) {
    const std::string pair = name.substr(0, name.find('.'));
    // Only pairs that were complete must keep their times. Files of a partly written pair may be
    // replaced when it is computed again.
    if (times.count(pair + ".flo") && times.count(pair + ".backward.flo") && times.count(pair + ".consistency.png")) {
      EXPECT_EQ(fs::last_write_time(out + "/" + name), time) << name << " was computed again";
    }
  }
  const std::set<std::string> after = filesIn(out);
  // Eight pairs with three outputs each, and no leftover temporary among them.
  EXPECT_EQ(after.size(), 24u);
  for (const std::string& name : after) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(ToolsBatch, Refusals) {
  frames("one", 1);
  const std::string list = pairList(2);
  // Each case must end with status 2 and name its cause. Shard indices start at 0, so 3/3 is just
  // past the last one. In the final case frame1 is an existing file, so no folder can be made at
  // that path.
  const struct {
    std::string args, message;
  } cases[] = {
      {"batch " + list + " o --jobs 0", "--jobs must be at least 1"},
      {"batch " + list + " o --shard 3/3", "--shard needs I/N with 0 <= I < N, not \"3/3\""},
      {"batch " + list + " o --shard 1", "--shard needs I/N"},
      {"batch " + list + " o --shard a/2", "--shard needs I/N"},
      {"batch " + dir.file("none.txt") + " o", "the list " + dir.file("none.txt") + " cannot be read"},
      {"sequence " + dir.file("one") + " o", "holds fewer than two image files"},
      {"sequence " + dir.file("nothere") + " o", "the frame folder " + dir.file("nothere") + " cannot be read"},
      {"sequence " + dir.file("list") + " " + frame1, "the output folder " + frame1 + " cannot be created"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
  // The array variables are checked like an explicit shard: a task outside the count is refused,
  // not wrapped round to another shard.
  Result slurm = run("batch " + list + " " + dir.file("o"),
                     ("SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_COUNT=3 " + std::string(TEZMAR_TOOLS)).c_str());
  EXPECT_EQ(slurm.status, 2);
  EXPECT_NE(slurm.err.find("the Slurm array task 5 lies outside its 3 tasks"), std::string::npos) << slurm.err;
}

}  // namespace
