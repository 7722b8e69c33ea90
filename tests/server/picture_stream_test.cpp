// Large question pictures over real HTTP: HEAD reads none of the file, GET
// streams it whole to a slow reader, and a download holds one chunk of it,
// never the picture. The process's read count (rchar of /proc/self/io)
// tells how much of a file the server has read.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "server/alloc_counter.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

// Bytes this process has read through read() and its kin so far.
std::uint64_t read_count() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The most a TCP send buffer grows to on this machine.
std::uint64_t send_buffer_most() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::uint64_t least = 0, initial = 0, most = 0;
  wmem >> least >> initial >> most;
  return most ? most : 4u << 20;
}

constexpr std::size_t kSize = 24u << 20;

class PictureStreamTest : public ServerTest {
 protected:
  void SetUp() override {
    // Not one repeated byte, so that a misplaced chunk shows.
    content.resize(kSize);
    std::uint32_t x = 2463534242u;
    for (char& ch : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    std::filesystem::create_directories(app->pictures_dir);
    std::ofstream(app->pictures_dir / "big.png", std::ios::binary) << content;
  }

  // Reads the rest of a body of `size` bytes, `burst` at a time with a pause
  // after each burst.
  static std::string read_body(RawClient& c, std::size_t size, std::size_t burst,
                               std::chrono::milliseconds pause) {
    std::string body;
    body.reserve(size);
    std::size_t in_burst = 0;
    while (body.size() < size) {
      std::string part = c.read_bytes(std::min(size - body.size(), burst - in_burst), 5s);
      if (part.empty()) break;
      body += part;
      in_burst += part.size();
      if (in_burst == burst) {
        in_burst = 0;
        std::this_thread::sleep_for(pause);
      }
    }
    return body;
  }

  std::string content;
};

TEST_F(PictureStreamTest, HeadOfALargePictureAnswersItsLengthAndReadsNoneOfIt) {
  start();
  RawClient c(port);
  const std::uint64_t before = read_count();
  ASSERT_TRUE(c.send(request("HEAD", "/assets/big.png", "")));
  auto r = c.read_reply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(r->header("Content-Type"), "image/png");
  const std::uint64_t grown = read_count() - before;
  EXPECT_LT(grown, 1u << 20) << "bytes read while answering HEAD";
  // Nothing followed the head: the next answer on the connection is whole.
  ASSERT_TRUE(c.send(get("/api/health")));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(PictureStreamTest, ASlowReaderThatKeepsReadingGetsTheWholePicturePastTheWriteTime) {
  ServerOptions o;
  // Room for a loaded machine (a sanitizer run of the whole suite) between a
  // pause and the write time.
  o.write_timeout = 600ms;
  start(std::move(o));
  RawClient c(port, Connect{.receive_buffer = 64 << 10});
  ASSERT_TRUE(c.send(get("/assets/big.png")));
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.read_head();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(kSize));
  // A pause after every MiB, each shorter than the write time, all of them
  // far longer.
  std::string body = read_body(c, kSize, 1u << 20, 100ms);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * o.write_timeout);
  ASSERT_EQ(body.size(), kSize);
  EXPECT_TRUE(body == content) << "the streamed bytes differ from the file";
  // The connection is still good for the next request.
  ASSERT_TRUE(c.send(get("/api/health")));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(PictureStreamTest, ADownloadHoldsOneChunkOfThePictureNotThePicture) {
  start();
  RawClient c(port, Connect{.receive_buffer = 64 << 10});
  const std::uint64_t read_before = read_count();
  const std::size_t allocated_before = allocated_bytes();
  ASSERT_TRUE(c.send(get("/assets/big.png")));
  auto r = c.read_head();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  std::string first_part = read_body(c, 256u << 10, 256u << 10, 0ms);
  ASSERT_EQ(first_part, content.substr(0, first_part.size()));
  // The server now waits for the client to read on; give it time to have
  // read ahead if it would.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t read = read_count() - read_before;
  const std::size_t allocated = allocated_bytes() - allocated_before;
  std::printf("a 24 MiB download read 256 KiB into: file bytes read %llu, bytes allocated %zu\n",
              static_cast<unsigned long long>(read), allocated);
  // What the client took, what the kernel's socket buffers hold (the send
  // buffer grows up to the system's most) and one chunk: a few MiB, never
  // the picture.
  const std::uint64_t bound = send_buffer_most() + (2u << 20);
  ASSERT_LT(bound, kSize / 2) << "the picture is too small to tell";
  EXPECT_LT(read, bound);
  EXPECT_LT(allocated, 2u << 20);
}

}  // namespace
}  // namespace vellix::server::testing
