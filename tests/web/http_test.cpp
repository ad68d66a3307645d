// HTTP file serving over a raw TCP client (request targets go out exactly as written, with no
// client-side normalisation), and the lookup functions on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "HttpResource.h"
#include "text_of.h"
#include "web_test_util.h"

using vb::test::readFile;
using vb::webtest::fixture_root;
using vb::webtest::http_request;
using vb::webtest::RunningServer;

namespace {

// Expected bodies are read from the fixture's run/dist on disk, so every 200 row compares the
// served bytes with the file itself.
std::string dist(const std::string& name) { return fixture_root() + "/run/dist/" + name; }

TEST(HttpServing, AnswersFromTheUiFolder) {
  RunningServer running;
  ASSERT_NE(running.port, 0);
  const std::string index = readFile(dist("index.html"));
  const std::string svg = readFile(dist("img/logo.svg"));
  const std::string script = readFile(dist("app.mjs"));
  // Without these checks, a missing fixture would let the 200 rows pass by comparing an empty body
  // with an empty expectation.
  ASSERT_FALSE(index.empty());
  ASSERT_FALSE(svg.empty());

  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* type;  // expected Content-Type
    std::string body;  // expected body when 200
  };
  const char* html = "text/html; charset=utf-8";
  const char* js = "text/javascript; charset=utf-8";
  const char* plain = "text/plain; charset=utf-8";
  // Query strings and fragments are dropped, and one round of percent-decoding turns "%2E" into
  // "." so "/img/logo%2Esvg" finds logo.svg. Folders, targets that step above the folder in raw or
  // encoded form, an encoded NUL and a malformed escape all end in 404 text/plain.
  const Row rows[] = {
      {"GET", "/", 200, html, index},
      {"GET", "/index.html", 200, html, index},
      {"POST", "/index.html", 200, html, index},  // the method is not looked at
      {"GET", "/img/logo.svg", 200, "image/svg+xml", svg},
      {"GET", "/img/logo.svg?v=2", 200, "image/svg+xml", svg},
      {"GET", "/img/logo.svg#top", 200, "image/svg+xml", svg},
      {"GET", "/img/logo%2Esvg", 200, "image/svg+xml", svg},
      {"GET", "/?lang=en", 200, html, index},
      {"GET", "/app.mjs", 200, js, script},
      {"GET", "/missing.js", 404, plain, ""},
      {"GET", "/img", 404, plain, ""},
      {"GET", "/img/", 404, plain, ""},
      {"GET", "/../secret.txt", 404, plain, ""},
      {"GET", "/img/../../secret.txt", 404, plain, ""},
      {"GET", "/%2e%2e/secret.txt", 404, plain, ""},
      {"GET", "/%2E%2E%2Fsecret.txt", 404, plain, ""},
      {"GET", "/..%2fsecret.txt", 404, plain, ""},
      {"GET", "/%252e%252e/secret.txt", 404, plain, ""},
      {"GET", "/img%5c..%5c..%5csecret.txt", 404, plain, ""},
      {"GET", "/index.html%00.txt", 404, plain, ""},
      {"GET", "/bad%zz", 404, plain, ""},
  };
  for (const Row& r : rows) {
    // Each loop pass gets the method and target attached to its failure messages, because all rows
    // share one test.
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    auto response = http_request(running.port, r.method, r.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, r.status);
    EXPECT_EQ(response->headers["content-type"], r.type);
    if (r.status == 200) {
      EXPECT_EQ(response->body, r.body);
    } else {
      // A refusal must not tell the client why it was refused, so the 404 body may not carry this
      // phrase.
      EXPECT_EQ(response->body.find("outside the UI folder"), std::string::npos);
    }
    // Every reply, 404s included, must give a Content-Length equal to the bytes actually received.
    EXPECT_EQ(response->headers["content-length"], std::to_string(response->body.size()));
  }
}

// The resolver is pure string work against the root "/r", so no files need to exist for these
// rows.
TEST(ResolveResource, MapsTargetsBelowTheUiFolder) {
  struct Row {
    const char* target;
    const char* path;  // nullptr: refused
    const char* type;
  };
  // "/a/b.CSS?x#y" loses "?x#y", and its extension matches regardless of case, giving text/css.
  // "/%252e%252e/x" decodes once to the literal name "%2e%2e", which is not a parent segment. An
  // unknown or missing extension gives an empty type. A target not starting with "/", a ".."
  // segment after decoding, a backslash in raw or encoded form, NUL, or a short or non-hex escape
  // is refused.
  const Row rows[] = {
      {"/", "/r/run/dist/index.html", "text/html; charset=utf-8"},
      {"/a/b.CSS?x#y", "/r/run/dist/a/b.CSS", "text/css; charset=utf-8"},
      {"/a%20b.json", "/r/run/dist/a b.json", "application/json"},
      {"/x.js.map", "/r/run/dist/x.js.map", "application/json"},
      {"/f.woff2", "/r/run/dist/f.woff2", "font/woff2"},
      {"/m.wasm", "/r/run/dist/m.wasm", "application/wasm"},
      {"/p.PNG", "/r/run/dist/p.PNG", "image/png"},
      {"/p.jpg", "/r/run/dist/p.jpg", "image/jpeg"},
      {"/favicon.ico", "/r/run/dist/favicon.ico", "image/x-icon"},
      {"/noext", "/r/run/dist/noext", ""},
      {"/dir.d/noext", "/r/run/dist/dir.d/noext", ""},
      {"/vg", "/r/run/dist/vg", ""},
      {"/..foo", "/r/run/dist/..foo", ""},  // a name, not a parent segment
      {"/./a.txt", "/r/run/dist/./a.txt", "text/plain; charset=utf-8"},
      {"/%252e%252e/x", "/r/run/dist/%2e%2e/x", ""},  // decoded once only
      {"", nullptr, nullptr},
      {"?x", nullptr, nullptr},
      {"x", nullptr, nullptr},
      {"http://host/a", nullptr, nullptr},
      {"/..", nullptr, nullptr},
      {"/../", nullptr, nullptr},
      {"/a/%2e%2E", nullptr, nullptr},
      {"/a\\b", nullptr, nullptr},
      {"/a%5Cb", nullptr, nullptr},
      {"/a%00b", nullptr, nullptr},
      {"/a%", nullptr, nullptr},
      {"/a%4", nullptr, nullptr},
      {"/a%g1", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    // The expected paths show the root joined with "/run/dist" before the decoded target.
    const auto file = vb::resolve_resource("/r", r.target);
    if (r.path == nullptr) {
      EXPECT_FALSE(file);
      continue;
    }
    // A refusal that is not expected ends the whole test here, because `file` is dereferenced
    // next.
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, r.path);
    EXPECT_EQ(file->content_type, r.type);
  }
}

TEST(ReadRegularFile, ServesOnlyReadableRegularFiles) {
  const vb::webtest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string base = dir.path.string();
  const std::string fifo = base + "/pipe";
  // Opening a FIFO for reading blocks until a writer appears, so refusing it shows the function
  // rejects such files rather than hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = base + "/empty.txt";
  vb::webtest::write_file(empty, "");
  const std::string binary = base + "/bytes.bin";
  // The length argument keeps the embedded NUL and the 0xff byte, so the read must be byte-exact.
  const std::string bytes("a\0b\xff", 4);
  vb::webtest::write_file(binary, bytes);

  EXPECT_FALSE(vb::read_regular_file(base, base));            // a directory
  EXPECT_FALSE(vb::read_regular_file(fifo, base));            // must not block on open
  EXPECT_FALSE(vb::read_regular_file(base + "/none", base));  // missing
  // An empty regular file is served as an empty string, not refused.
  EXPECT_EQ(vb::read_regular_file(empty, base), std::string());
  EXPECT_EQ(vb::read_regular_file(binary, base), bytes);
}

// Links are followed, and the file read is served only when its real path lies in the folder.
TEST(ReadRegularFile, FollowsLinksOnlyWithinTheFolder) {
  const vb::webtest::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::filesystem::path base = dir.path;
  const std::filesystem::path real = base / "real";  // the folder's content
  const std::filesystem::path folder = base / "dist";
  std::filesystem::create_directories(real / "img");
  std::filesystem::create_directories(base / "elsewhere");
  // The relative target "real" resolves against the link's own directory, so the served folder is
  // a link to base/real.
  std::filesystem::create_directory_symlink("real", folder);  // the folder itself may be a link
  const auto write = vb::webtest::write_file;
  write(real / "img/logo.svg", "<svg/>");
  write(base / "elsewhere/secret.txt", "secret");
  write(base / "real.txt", "beside");
  std::filesystem::create_symlink("img/logo.svg", real / "alias.svg");
  std::filesystem::create_symlink(real / "img/logo.svg", real / "absolute.svg");
  std::filesystem::create_directory_symlink("img", real / "pictures");
  std::filesystem::create_symlink("alias.svg", real / "chain.svg");
  std::filesystem::create_directory_symlink("/etc", real / "etcdir");
  std::filesystem::create_directory_symlink(base / "elsewhere", real / "outdir");
  std::filesystem::create_symlink("../elsewhere/secret.txt", real / "up.txt");
  // This resolves to base/real.txt, whose path text begins with base/real. Refusing it shows
  // containment is judged by whole path components, not by a string prefix.
  std::filesystem::create_symlink("../real.txt", real / "prefix.txt");  // "real" + ".txt"
  std::filesystem::create_symlink("/etc/passwd", real / "passwd");
  std::filesystem::create_symlink("missing", real / "dangling");

  struct Row {
    const char* name;
    std::optional<std::string> body;
  };
  const Row rows[] = {
      {"img/logo.svg", "<svg/>"},
      {"alias.svg", "<svg/>"},
      {"absolute.svg", "<svg/>"},
      {"pictures/logo.svg", "<svg/>"},
      {"chain.svg", "<svg/>"},
      {"etcdir/passwd", std::nullopt},
      {"outdir/secret.txt", std::nullopt},
      {"up.txt", std::nullopt},
      {"prefix.txt", std::nullopt},
      {"passwd", std::nullopt},
      {"dangling", std::nullopt},
  };
  for (const Row& r : rows) {
    // Every name is asked for through the linked folder path, with that same link passed as the
    // folder it must stay within.
    EXPECT_EQ(vb::read_regular_file((folder / r.name).string(), folder.string()), r.body) << r.name;
  }
  // The same files, asked for through the folder's own real path.
  EXPECT_EQ(vb::read_regular_file((real / "alias.svg").string(), folder.string()), "<svg/>");
  // The same escape is refused even when the folder is given by its real path.
  EXPECT_FALSE(vb::read_regular_file((real / "up.txt").string(), real.string()));
  // A folder that does not exist contains nothing, so even a valid file is refused.
  EXPECT_FALSE(vb::read_regular_file((folder / "img/logo.svg").string(), (base / "none").string()));
}

}  // namespace
