/*
 * Checks the readers on temporary files and links, so the results do not depend on the machine,
 * apart from one lookup in the real /proc. The cases concentrate on edges: targets that just fill
 * the read buffer, exact error text, and paths that exist but are not namespaces.
 */
#include "procinspect/proc_files.h"

#include <gtest/gtest.h>

#include "procinspect/test_proc_tree.h"

namespace nv::procinspect {
namespace {

TEST(Readlink, GrowsTheBufferUntilTheTargetFits) {
  testing::ProcTree tree;
  // The leading slash adds one byte, so 127 gives a 128-byte target that exactly fills the first
  // buffer, and 255 gives 256 bytes, which fills the doubled one.
  for (size_t len : {0ul, 1ul, 127ul, 128ul, 129ul, 255ul, 256ul, 1000ul, 4000ul}) {
    SCOPED_TRACE(len);
    std::string target = "/" + std::string(len, 'x');
    std::string name = "link" + std::to_string(len);
    tree.Link(name, target);
    auto got = Readlink(tree.root() + "/" + name);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, target);
  }
}

TEST(Readlink, ErrorNamesTheOperationAndPath) {
  testing::ProcTree tree;
  // The file exists but is not a link, which readlink reports differently from a missing path.
  tree.File("plain", "x");
  struct Case {
    std::string path, want;
  } cases[] = {
      {tree.root() + "/plain", "readlink " + tree.root() + "/plain: Invalid argument"},
      {tree.root() + "/missing", "readlink " + tree.root() + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Readlink(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(NetNamespaceInode, RegularFileOrLinkElseZero) {
  testing::ProcTree tree;
  tree.File("10/ns/net", "");
  tree.File("11/ns/net/inside", "");  // a directory is not a namespace
  tree.File("12/ns/other", "");
  EXPECT_NE(NetNamespaceInode(tree.root(), 10), 0u);
  EXPECT_EQ(NetNamespaceInode(tree.root(), 11), 0u);
  // Pid 12 has an ns directory without a net entry, and pid 13 has no directory at all.
  EXPECT_EQ(NetNamespaceInode(tree.root(), 12), 0u);
  EXPECT_EQ(NetNamespaceInode(tree.root(), 13), 0u);
  // The real process file system: this thread's namespace is a nameable inode.
  EXPECT_NE(NetNamespaceInode("/proc", ::getpid()), 0u);
}

TEST(LocalHostNames, FixedNamesPlusTheTrimmedLowerCasedHostName) {
  auto names = LocalHostNames("  DB-Host7\n");
  for (const char* n : {"", "localhost", "localhost.localdomain", "127.0.0.1", "localhost6",
                        "localhost6.localdomain6", "ip6-localhost", "ip6-loopback", "ip6-localnet",
                        "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters", "db-host7"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  // Twelve fixed names plus one: the untrimmed, mixed-case form must not have been added as well.
  EXPECT_EQ(names.size(), 13u);
}

}  // namespace
}  // namespace nv::procinspect
