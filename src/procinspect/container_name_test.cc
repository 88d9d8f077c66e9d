/*
 * Runs the rules for container names on literal file contents, then the whole lookup on a process
 * tree built for the test. Outcome folds a result into one string, so the tables can hold names
 * and failure reasons in the same column. The reasons are compared word for word, including
 * trailing spaces, so a change to a message in the rules must be made here too.
 */
#include "procinspect/container_name.h"

#include <gtest/gtest.h>

#include "procinspect/proc_files.h"
#include "procinspect/test_proc_tree.h"

namespace nv::procinspect {
namespace {

using namespace std::string_literals;

// 64 hexadecimal digits with upper-case letters at positions 11 and 12, inside the part that
// becomes the name, so the expected "HN=0123456789ab" also proves the lowering.
const std::string kDockerId = "0123456789ABcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The name, or "error: " + the reason.
std::string Outcome(const Result<std::string>& r) {
  return r.has_value() ? *r : "error: " + r.error().message();
}

TEST(ContainerName, EnvironHostname) {
  // The inputs are std::string built with the s suffix because they contain NUL bytes; a plain
  // character pointer would end at the first one.
  struct Case {
    std::string environ, want;
  } cases[] = {
      {"PATH=/bin\0HOSTNAME=0123456789AB\0HOME=/\0"s, "HN=0123456789ab"},
      {"HOSTNAME= 0123456789ab\n\0"s, "HN=0123456789ab"},  // trimmed
      {"HOSTNAME=0123456789ab"s, "HN=0123456789ab"},       // last entry without NUL
      {"HOSTNAME=0123456789a\0"s, "error: invalid environ.HOSTNAME 0123456789a"},
      {"HOSTNAME=0123456789abc\0"s, "error: invalid environ.HOSTNAME 0123456789abc"},
      {"HOSTNAME=0123456789ag\0"s, "error: invalid environ.HOSTNAME 0123456789ag"},
      {"HOSTNAME=db1\0HOSTNAME=0123456789ab\0"s, "error: invalid environ.HOSTNAME db1"},
      {"XHOSTNAME=0123456789ab\0PATH=/bin\0"s, "error: environ.HOSTNAME not found "},
      {""s, "error: environ.HOSTNAME not found "},
  };
  for (const auto& c : cases) {
    // The trace is quoted because the raw text contains NUL bytes.
    SCOPED_TRACE(Quote(c.environ));
    EXPECT_EQ(Outcome(ContainerNameFromEnviron(c.environ)), c.want);
  }
}

// The accepted rows show that a docker path of another controller on an earlier line is passed
// over. In the row ending in "z" one digit is removed in front and one letter added, which keeps
// the length at 64 and lets the check for hexadecimal digits be the one that fails.
TEST(ContainerName, DockerCgroup) {
  struct Case {
    std::string cgroup, want;
  } cases[] = {
      {"4:devices:/docker/" + kDockerId + "\n", "HN=0123456789ab"},
      {"12:memory:/docker/x\n4:devices:/docker/" + kDockerId + "\n1:name=systemd:/\n",
       "HN=0123456789ab"},
      {"0:devices:/docker/" + kDockerId + "\n", "error: docker parse LN"},
      {"x4:devices:/docker/" + kDockerId + "\n", "error: docker parse LN"},
      {":devices:/docker/" + kDockerId + "\n", "error: docker parse LN"},
      {"4:devices:/docker/" + kDockerId, "error: docker parse EOL"},
      {"4:devices:/docker/abc\n", "error: docker id expected len 64: abc"},
      {"4:devices:/docker/" + kDockerId.substr(1) + "z\n",
       "error: docker id invalid hex: " + kDockerId.substr(1) + "z"},
      {"4:devices:/\n", "error: /docker/ not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(Outcome(ContainerNameFromDockerCgroup(c.cgroup)), c.want);
  }
}

// Local names are refused in either case, as dbhost and DBHOST show, although the set was built
// from "DbHost". The name made of one space is trimmed to nothing and refused as well, which
// relies on the set from LocalHostNames holding the empty string. In the row "3:devices:/lxc//"
// the only slash after the marker is at index 0, where the search does not look.
TEST(ContainerName, LxcCgroup) {
  auto local = LocalHostNames("DbHost");
  struct Case {
    std::string cgroup, want;
  } cases[] = {
      {"3:devices:/lxc/web1/system.slice/x.service\n", "LX=web1"},
      {"3:devices:/lxc/ Web1 /system.slice/\n", "LX=Web1"},
      {"3:devices:/lxc/dbhost/system.slice/x\n",
       "error: lxc invalid id: dbhost suffix: dbhost/system.slice/x"},
      {"3:devices:/lxc/DBHOST/system.slice/x\n",
       "error: lxc invalid id: DBHOST suffix: DBHOST/system.slice/x"},
      {"3:devices:/lxc/localhost/system.slice/x\n",
       "error: lxc invalid id: localhost suffix: localhost/system.slice/x"},
      {"3:devices:/lxc/ /system.slice/x\n", "error: lxc invalid id:  suffix:  /system.slice/x"},
      {"3:devices:/lxc/a:b/system.slice/x\n",
       "error: lxc invalid id: a:b suffix: a:b/system.slice/x"},
      {"3:devices:/lxc/a=b/system.slice/x\n",
       "error: lxc invalid id: a=b suffix: a=b/system.slice/x"},
      {"3:devices:/lxc/web1/user.slice/x\n", "error: lxc invalid suffix: web1/user.slice/x"},
      {"3:devices:/lxc/web1\n", "error: lxc parse no '/' suffix: web1"},
      {"3:devices:/lxc//system.slice/\n", "error: lxc invalid suffix: /system.slice/"},
      {"3:devices:/lxc//\n", "error: lxc parse no '/' suffix: /"},
      {"a:devices:/lxc/web1/system.slice/x\n", "error: lxc parse LN"},
      {"3:devices:/lxc/web1/system.slice/x", "error: lxc parse EOL"},
      {"3:devices:/\n", "error: /lxc/ not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(Outcome(ContainerNameFromLxcCgroup(c.cgroup, local)), c.want);
  }
}

// Each process directory holds just the files its case needs, and a missing file is itself part of
// the case.
TEST(ContainerName, FirstSuccessWinsAndReasonsAreCollected) {
  auto local = LocalHostNames("dbhost");
  testing::ProcTree tree;
  // 10: HOSTNAME wins over the cgroup.
  tree.File("10/environ", "HOSTNAME=aaaaaaaaaaaa\0"s);
  // This identifier would give a different name, HN=0123456789ab, so the expected row of a's shows
  // which source was used.
  tree.File("10/cgroup", "4:devices:/docker/" + kDockerId + "\n");
  // 11: an 11-character HOSTNAME falls through to docker.
  tree.File("11/environ", "HOSTNAME=0123456789a\0"s);
  tree.File("11/cgroup", "4:devices:/docker/" + kDockerId + "\n");
  // 12: no environ, lxc after docker failed.
  tree.File("12/cgroup", "3:devices:/lxc/web1/system.slice/x\n");
  // 13: nothing usable anywhere.
  tree.File("13/environ", "PATH=/bin\0"s);
  tree.File("13/cgroup", "1:name=systemd:/init.scope\n");
  // 14: no cgroup file ends the search.
  tree.File("14/environ", "HOSTNAME=x\0"s);

  // Process 15 has no files at all, so both reads fail. The reason for 13 lists the three rules in
  // the order they were tried.
  struct Case {
    int pid;
    std::string want;
  } cases[] = {
      {10, "HN=aaaaaaaaaaaa"},
      {11, "HN=0123456789ab"},
      {12, "LX=web1"},
      {13, "error: environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {14, "error: invalid environ.HOSTNAME x; cgroup not found"},
      {15, "error: environ not found; cgroup not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(Outcome(ContainerName(tree.root(), c.pid, local)), c.want);
  }
}

}  // namespace
}  // namespace nv::procinspect
