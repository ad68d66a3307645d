// The websocket client against a websocket server of the test's own, on a port that refuses or
// stays silent before the server takes it over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "WsClient.h"
#include "free_port.h"

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
namespace asio = websocketpp::lib::asio;
using vb::test::RefusingPort;
using vb::tools::WsClient;

// Echoes every message. On "close" it sends "last words" and closes that connection. It takes
// over a bound socket, so the port it serves is the one that refused before.
class EchoServer {
 public:
  explicit EchoServer(int fd) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio();
    server_.set_message_handler([this](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
      websocketpp::lib::error_code ec;
      if (msg->get_payload() == "close") {
        server_.send(hdl, "last words", websocketpp::frame::opcode::text, ec);
        server_.close(hdl, websocketpp::close::status::normal, "", ec);
      } else {
        server_.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
      }
    });
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(server_.get_io_service());
    acceptor_->assign(asio::ip::tcp::v4(), fd);
    acceptor_->listen();
    accept();
    loop_ = std::thread([this] { server_.run(); });
  }
  ~EchoServer() {
    server_.stop();
    loop_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  void accept() {
    Server::connection_ptr con = server_.get_connection();
    acceptor_->async_accept(con->get_raw_socket(), [this, con](const asio::error_code& ec) {
      if (ec) return;  // stopped
      con->start();
      accept();
    });
  }

  Server server_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::thread loop_;
};

// The message comes back on the open connection.
void expectEcho(WsClient& client, const std::string& text) {
  std::string reply;
  EXPECT_TRUE(client.request(text, &reply, 10)) << text;
  EXPECT_EQ(reply, text);
}

TEST(WsClientConnect, RefusedTwiceThenConnectsOnceThePortListens) {
  RefusingPort port;
  WsClient client;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string error;
    EXPECT_FALSE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error));
    EXPECT_EQ(error.rfind("connection failed", 0), 0u) << error;
    EXPECT_FALSE(client.isOpen());
  }
  EchoServer server(port.takeSocket());
  std::string error;
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error)) << error;
  EXPECT_TRUE(client.isOpen());
  expectEcho(client, "after two refusals");
}

// A port that listens but never accepts: the attempt times out and is abandoned, and the next
// one, once a server accepts, opens.
TEST(WsClientConnect, TimedOutThenConnectsOnceTheServerAccepts) {
  RefusingPort port;
  const int fd = port.takeSocket();
  ASSERT_EQ(::listen(fd, 8), 0);
  WsClient client;
  std::string error;
  EXPECT_FALSE(client.connect("127.0.0.1", static_cast<int>(port.port()), 0.5, &error));
  EXPECT_EQ(error, "timed out");
  EXPECT_FALSE(client.isOpen());
  EchoServer server(fd);
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error)) << error;
  expectEcho(client, "after a time-out");
}

// Closed by either side, the same client connects again, and nothing the first connection left
// unread comes out of the second.
TEST(WsClientConnect, ConnectsAgainAfterAClosedConnection) {
  struct Row {
    const char* closer;
    bool by_server;
  };
  for (const Row row : {Row{"the client", false}, Row{"the server", true}}) {
    SCOPED_TRACE(row.closer);
    RefusingPort port;
    EchoServer server(port.takeSocket());
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error)) << error;
    expectEcho(client, "first");
    if (row.by_server) {
      // The server's "last words" come before its close, so they wait in the client when it
      // sees the close.
      ASSERT_TRUE(client.send("close"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (client.isOpen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      client.close();
    }
    ASSERT_FALSE(client.isOpen());
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error)) << error;
    expectEcho(client, "second");
  }
}

TEST(WsClientConnect, RefusedWhileOpenAndTheConnectionStays) {
  RefusingPort port;
  EchoServer server(port.takeSocket());
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error)) << error;
  error.clear();
  EXPECT_FALSE(client.connect("127.0.0.1", static_cast<int>(port.port()), 10, &error));
  EXPECT_NE(error.find("already connected"), std::string::npos) << error;
  EXPECT_TRUE(client.isOpen());
  expectEcho(client, "still open");
}

}  // namespace
