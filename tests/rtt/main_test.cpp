/*
 * Runs a probe program at the path RTT_MAIN_PROBE once per table row, passing that row's arguments
 * and capturing standard error separately from standard output. It then checks the exit status and
 * both outputs exactly.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using vb::test::Process;
using vb::test::Seconds;
using vb::test::Stderr;

struct MainCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }

class StartUp : public ::testing::TestWithParam<MainCase> {};

TEST_P(StartUp, CallsTheProgramAndReportsWhatEscapes) {
  const MainCase& c = GetParam();
  // The probe's own path goes first as argv[0], which is why the expected error lines begin with
  // RTT_MAIN_PROBE.
  std::vector<std::string> argv{RTT_MAIN_PROBE};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Process probe("rtt_main_probe", argv, {}, Stderr::Apart);
  // main returns -1 whenever the program's entry comes back
  EXPECT_EQ(probe.wait(Seconds(60)).value_or(-1), 255);
  EXPECT_EQ(probe.output(), c.out);
  EXPECT_EQ(probe.errors(), c.err);
}

// The lambda names each instance after its case, for example StartUp/Main.NoArguments.
INSTANTIATE_TEST_SUITE_P(
    Main, StartUp,
    ::testing::Values(
        MainCase{"NoArguments", {}, "args:\n", ""},
        MainCase{"ArgumentsPassOn", {"/srv/ui", "x"}, "args: /srv/ui x\n", ""},
        MainCase{"StdException",
                 {"throw"},
                 "args: throw\n",
                 RTT_MAIN_PROBE ": ORO_main_impl ended with an exception: probe failure\n"},
        MainCase{"OtherException",
                 {"throw-int"},
                 "args: throw-int\n",
                 RTT_MAIN_PROBE ": ORO_main_impl ended with an unknown exception\n"},
        MainCase{"NoCatchIsTakenOffTheCommandLine", {"a", "--nocatch", "b"}, "args: a b\n", ""}),
    [](const ::testing::TestParamInfo<MainCase>& info) { return info.param.name; });

}  // namespace
