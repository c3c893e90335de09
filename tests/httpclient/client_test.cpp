/*
 * Exercises the HTTPS client against local servers whose certificates come from a test authority.
 * The server is not started by the fixture: a test registers its handlers on Raw(), calls Start()
 * and then sends requests with Do(), which gives either a response or an error. The server's
 * request count proves what was really sent, which matters where a refusal must come before any
 * traffic. The tests cover headers and forms, redirects, time limits and cancellation, and the
 * sharing of pooled connections.
 */
#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/version.h"
#include "support/https_server.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;

class ClientTest : public ::testing::Test {
 protected:
  // The authority keeps its files under dir_ and issues the server's certificate, so dir_, ca_ and
  // server_ must stay declared in this order.
  ClientTest() : ca_(dir_.Path() / "ca"), server_(ca_.Issue("server")) {}

  // Each call builds a new client that trusts the test authority. Tests about pooling therefore
  // keep one client instead of calling this again.
  Client client(std::chrono::milliseconds limit = kExchangeTimeLimit) {
    Client::Settings settings;
    settings.tls = CustomTLSConfig(ca_.CertPath().string());
    return Client::WithSettings(std::move(settings), limit);
  }

  testing::TempDir dir_;
  testing::TestCA ca_;
  HttpsServer server_;
};

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  // The handler fills these on the server's side. They are read only after Do() has returned, when
  // the answer shows that the handler has run.
  std::string seenMethod, seenBody, seenType, seenAccept;
  server_.Raw().Put("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seenMethod = req.method;
    seenBody = req.body;
    seenType = req.get_header_value("Content-Type");
    seenAccept = req.get_header_value("Accept");
    res.status = 201;
    res.set_header("X-Amz-Meta-Sha512", "abc");
    res.set_content("created", "text/plain");
  });
  server_.Start();

  auto request = NewRequest("PUT", server_.Url("/echo"), "line one\nline two");
  ASSERT_TRUE(request);
  request->headers = {{"Content-Type", "text/plain"}, {"Accept", "application/octet-stream"}};
  auto response = client().Do(*request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->statusCode, 201);
  EXPECT_EQ(response->body, "created");
  // The server set this header in mixed case; the lookup has to ignore case.
  EXPECT_EQ(response->Get("x-amz-meta-sha512"), "abc");
  EXPECT_EQ(seenMethod, "PUT");
  EXPECT_EQ(seenBody, "line one\nline two");
  EXPECT_EQ(seenType, "text/plain");
  EXPECT_EQ(seenAccept, "application/octet-stream");
}

TEST_F(ClientTest, SendsItsOwnUserAgentUnlessTheCallerSetsOne) {
  std::vector<std::string> agents;
  server_.Raw().Get("/", [&](const httplib::Request& req, httplib::Response&) {
    agents.push_back(req.get_header_value("User-Agent"));
  });
  server_.Start();
  ASSERT_TRUE(client().Do(Request{.url = server_.Url("/")}));
  // The caller's value takes the place of the default, so the server sees probe/2 for this
  // request.
  ASSERT_TRUE(client().Do(Request{.url = server_.Url("/"), .headers = {{"User-Agent", "probe/2"}}}));
  EXPECT_EQ(agents, (std::vector<std::string>{"halvern-broker/" + config::BrokerVersion(), "probe/2"}));
}

TEST_F(ClientTest, MultipartFormKeepsPartOrderAndFileName) {
  std::vector<std::string> order;
  httplib::MultipartFormDataMap files;
  std::string contentType;
  server_.Raw().Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    contentType = req.get_header_value("Content-Type");
    // Copied out because the request object belongs to the handler call and is gone by the time of
    // the checks.
    files = req.files;
    for (const auto& [name, part] : req.files) order.push_back(name);
    res.status = 204;
  });
  server_.Start();

  Request request{.method = "POST", .url = server_.Url("/form")};
  // The explicit length 9 keeps the zero byte and the z after the seven characters of JSON. The
  // body must arrive by its length, not up to the first zero. The first part has no file name or
  // type.
  request.form =
      std::vector<FormPart>{{"key", "uploads/x.json", {}, {}},
                            {"file", std::string("{\"a\":1}\0z", 9), "x.json", "application/octet-stream"}};
  auto response = client().Do(request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->statusCode, 204);
  EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.find("key")->second.content, "uploads/x.json");
  EXPECT_EQ(files.find("file")->second.filename, "x.json");
  EXPECT_EQ(files.find("file")->second.content, std::string("{\"a\":1}\0z", 9));
  EXPECT_EQ(files.find("file")->second.content_type, "application/octet-stream");
}

TEST_F(ClientTest, RefusesAddressesThatAreNotHttps) {
  server_.Raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.Raw().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:1/plain");
  });
  server_.Start();

  // This points at the running server's own port, and the expected message names the scheme, so
  // the refusal is not just a failed connection.
  auto plain = client().Do(Request{.url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/"});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("unsupported protocol scheme \"http\""), std::string::npos)
      << plain.error().Text();
  EXPECT_EQ(server_.Requests(), 0);

  // The first request does go out, hence the count of 1. The redirect to plain http then turns the
  // whole exchange into an error instead of handing back the redirect.
  auto redirected = client().Do(Request{.url = server_.Url("/redirect")});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(server_.Requests(), 1);
}

TEST_F(ClientTest, FollowsHttpsRedirects) {
  server_.Raw().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.Url("/new"));
  });
  server_.Raw().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");
  });
  server_.Start();
  auto response = client().Do(Request{.url = server_.Url("/old")});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(response->body, "moved");
}

// What a redirect's target receives. Within the origin the caller's headers go along, and the body
// too where the code keeps the method; to another port or host nothing of the caller's goes, and a
// redirect that needs the method or body there is the final answer.
TEST_F(ClientTest, RedirectsCarryNothingOfTheCallerToAnotherOrigin) {
  // This server is certified by the same authority and so is just as acceptable to the client. It
  // differs from server_ by its port, which already makes another origin.
  HttpsServer other(ca_.Issue("other"));
  struct Seen {
    int count = 0;
    std::string method, auth, brokerAuth, accept, body;
  };
  Seen here, there;
  // Makes a handler that records into the given Seen by reference, so resetting here and there
  // between cases also resets what the handlers count into.
  auto landing = [](Seen& seen) {
    return [&seen](const httplib::Request& req, httplib::Response& res) {
      ++seen.count;
      seen.method = req.method;
      seen.auth = req.get_header_value("Authorization");
      seen.brokerAuth = req.get_header_value("X-Halvern-Broker-Auth");
      seen.accept = req.get_header_value("Accept");
      seen.body = req.body;
      res.set_content("landed", "text/plain");
    };
  };
  std::string target;  // where the redirect of the current case points
  // The status comes from the path and the destination from target at the time of the request:
  // /redirect/307 answers 307 with the current target as Location.
  auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(target, std::stoi(req.matches[1]));
  };
  for (auto* srv : {&server_, &other}) {
    Seen& seen = srv == &server_ ? here : there;
    srv->Raw().Get("/landing", landing(seen)).Post("/landing", landing(seen)).Put("/landing", landing(seen));
  }
  server_.Raw().Post(R"(/redirect/(\d+))", redirect).Put(R"(/redirect/(\d+))", redirect);
  server_.Raw().Get(R"(/redirect/(\d+))", redirect);
  server_.Start();
  other.Start();
  // The same server and port under the name localhost, so the host name alone makes this another
  // origin.
  const std::string otherHost = "https://localhost:" + std::to_string(server_.Port()) + "/landing";

  struct Case {
    const char* method;
    int code;
    std::string to;
    long wantStatus;         // of the final answer
    const char* wantMethod;  // at the landing, "" when it is not reached
    bool wantCallerContent;  // headers (and, with the method kept, the body)
  };
  // 307 and 308 keep the method and body, so towards another origin they are not followed and come
  // back as the answer. 301, 302 and 303 turn the request into a GET and can be followed there,
  // but without the caller's headers. Within the origin the headers go along, and a relative
  // target such as /landing counts as the same origin.
  const Case cases[] = {
      {"POST", 307, other.Url("/landing"), 307, "", false},
      {"PUT", 308, other.Url("/landing"), 308, "", false},
      {"POST", 307, otherHost, 307, "", false},
      {"POST", 303, other.Url("/landing"), 200, "GET", false},
      {"PUT", 301, otherHost, 200, "GET", false},
      {"GET", 302, other.Url("/landing"), 200, "GET", false},
      {"POST", 307, server_.Url("/landing"), 200, "POST", true},
      {"PUT", 308, "/landing", 200, "PUT", true},
      {"POST", 302, server_.Url("/landing"), 200, "GET", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code) + " to " + c.to);
    here = {};
    there = {};
    target = c.to;
    Request request{.method = c.method,
                    .url = server_.Url("/redirect/" + std::to_string(c.code)),
                    .headers = {{"Authorization", "TOKEN s3cret"},
                                {"X-Halvern-Broker-Auth", "TOKEN s3cret"},
                                {"Accept", "application/json"},
                                {"Content-Type", "application/json"}},
                    .body = std::string(c.method) == "GET" ? "" : R"({"shared_key":"k3y"})"};
    auto response = client().Do(request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->statusCode, c.wantStatus);
    // Told apart by port. The localhost target carries the first server's port, so its landing is
    // recorded in here, not in there.
    const bool toOther = c.to.find(std::to_string(other.Port())) != std::string::npos;
    const Seen& landed = toOther ? there : here;
    const Seen& untouched = toOther ? here : there;
    EXPECT_EQ(untouched.count, 0);
    if (std::string(c.wantMethod).empty()) {
      EXPECT_EQ(landed.count, 0);
      EXPECT_FALSE(response->Get("Location").empty()) << "the redirect itself is the answer";
      continue;
    }
    ASSERT_EQ(landed.count, 1);
    EXPECT_EQ(landed.method, c.wantMethod);
    EXPECT_EQ(landed.auth, c.wantCallerContent ? "TOKEN s3cret" : "");
    EXPECT_EQ(landed.brokerAuth, c.wantCallerContent ? "TOKEN s3cret" : "");
    EXPECT_EQ(landed.accept, c.wantCallerContent ? "application/json" : "");
    // POST with 302 inside the origin is the case that needs this: the headers are kept, but the
    // request has become a GET and has no body.
    const bool bodyKept = c.wantCallerContent && std::string(c.wantMethod) != "GET";
    EXPECT_EQ(landed.body, bodyKept ? R"({"shared_key":"k3y"})" : "");
  }
}

TEST_F(ClientTest, RedirectsCanBeLeftUnfollowedAndAreBounded) {
  server_.Raw().Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.Url("/new"), 307);
    res.set_content("see /new", "text/plain");
  });
  server_.Raw().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.Url("/loop"));
  });
  server_.Start();

  // With following switched off, the 307 is an ordinary response, with its Location and its own
  // body, and the count below stays at 1.
  Request request{.method = "POST", .url = server_.Url("/moved"), .body = "{}", .followRedirects = false};
  auto response = client().Do(request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->statusCode, 307);
  EXPECT_EQ(response->Get("Location"), server_.Url("/new"));
  EXPECT_EQ(response->body, "see /new");
  EXPECT_EQ(server_.Requests(), 1);

  auto looping = client().Do(Request{.url = server_.Url("/loop")});
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().Text().find("stopped after 10 redirects"), std::string::npos)
      << looping.error().Text();
  // One request from the first half, then the first one to /loop and the ten redirects followed
  // from it. The eleventh redirect answer ends the exchange with an error.
  EXPECT_EQ(server_.Requests(), 1 + 11);
}

// A header value with a line break would add headers of the sender's choosing: it is refused and
// nothing is sent.
TEST_F(ClientTest, HeaderValuesWithLineBreaksAreRefused) {
  server_.Raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server_.Start();
  // Line feed, carriage return with line feed, a lone carriage return at the end, and a zero byte.
  // The last one needs its length of 9, or the literal would stop after TOKEN a.
  for (const std::string& value :
       {std::string("TOKEN a\nX-Injected: 1"), std::string("TOKEN a\r\nX-Injected: 1"),
        std::string("TOKEN a\r"), std::string("TOKEN a\0b", 9)}) {
    SCOPED_TRACE(value);
    auto response = client().Do(Request{.url = server_.Url("/"), .headers = {{"Authorization", value}}});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().Text().find("invalid value for header Authorization"), std::string::npos)
        << response.error().Text();
    // The value may be a credential, so the error may name the header but not quote what it held.
    EXPECT_EQ(response.error().Text().find("TOKEN"), std::string::npos) << "the value is not shown";
  }
  EXPECT_FALSE(client().Do(Request{.url = server_.Url("/"), .headers = {{"Bad Name", "x"}}}));
  EXPECT_EQ(server_.Requests(), 0);
  // A tab is allowed inside a value. This request succeeding also shows that the server was
  // reachable while the count stayed at zero.
  EXPECT_TRUE(client().Do(Request{.url = server_.Url("/"), .headers = {{"X-Tabbed", "a\tb"}}}));
}

TEST_F(ClientTest, UnusableAddressesAndClosedPorts) {
  EXPECT_FALSE(NewRequest("GET", "not a url"));
  // The port is far above 65535, so the address is refused although its form is that of a URL.
  EXPECT_FALSE(NewRequest("GET", "https://host:99999999/"));
  EXPECT_TRUE(NewRequest("GET", "https://host/a%20b?x=1"));

  // Nothing listens on this port, so the connection is refused at once. Such an error names the
  // method and address and must not be classed as a timeout.
  auto closed =
      client().Do(Request{.url = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Text().starts_with("GET \"https://127.0.0.1:")) << closed.error().Text();
  EXPECT_FALSE(closed.error().Is(util::ErrorKind::Timeout));
}

TEST_F(ClientTest, TimeLimitCoversTheBodyAndIsATimeout) {
  // Atomic because the test thread sets it while the handler polls it from the server's side.
  std::atomic<bool> release{false};
  server_.Raw().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The first four bytes go out at once and the rest stalls for up to 100 times 20 ms, two
    // seconds. A limit that covered only the wait for the first bytes would not fire at 300 ms.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("head", 4);
      for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(20ms);
      sink.done();
      return true;
    });
  });
  server_.Start();

  auto response = client(300ms).Do(Request{.url = server_.Url("/slow")});
  release = true;
  server_.Stop();  // its handler uses `release`, which ends with this test
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(util::ErrorKind::Timeout)) << response.error().Text();
}

// An exchange whose caller is stopped is given up with the caller's error, long before its time
// limit or the server's answer.
TEST_F(ClientTest, AnEndedContextGivesUpTheExchange) {
  std::atomic<bool> release{false};
  server_.Raw().Post("/stalled", [&](const httplib::Request&, httplib::Response& res) {
    // Up to 1000 times 20 ms, so without the cancel the answer would take 20 seconds, still well
    // within the client's 60.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(20ms);
    res.set_content("late", "text/plain");
  });
  server_.Start();

  const util::Context ctx = util::Context::Background().WithCancel();
  // The thread holds its own copy of the context, and cancelling that copy ends the exchange
  // running with ctx.
  std::jthread stopper([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto response = client(60s).Do(Request{.method = "POST", .url = server_.Url("/stalled")}, ctx);
  const auto took = std::chrono::steady_clock::now() - began;
  // Set before Stop() so that the handler's loop ends within one step of 20 ms instead of running
  // out its 20 seconds.
  release = true;
  server_.Stop();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(util::ErrorKind::Cancelled)) << response.error().Text();
  EXPECT_EQ(response.error().Text(), "POST \"" + server_.Url("/stalled") + "\": context canceled");
  // 15 seconds lies between the cancel at 300 ms and the server's answer, which leaves room for a
  // slow machine and still tells the two apart.
  EXPECT_LT(took, 15s) << "not the server's 20 s";
}

TEST_F(ClientTest, ConnectionsAreReusedUntilIdleOnesAreClosed) {
  std::vector<int> ports;
  std::mutex mu;
  server_.Raw().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The client's source port identifies the connection: two requests with the same port came
    // over the same one.
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  server_.Start();
  Client shared = client();
  // The derived client has a time limit of its own but draws on the pool of the first, so its
  // request can use the connection left idle by the one before.
  Client bootstrap = shared.WithTimeLimit(20s);
  EXPECT_EQ(bootstrap.TimeLimit(), 20s);
  ASSERT_TRUE(shared.Do(Request{.url = server_.Url("/")}));
  ASSERT_TRUE(bootstrap.Do(Request{.url = server_.Url("/")}));
  // The connection is idle at this point because both exchanges have finished, so the close
  // applies to it and the third request has to connect anew.
  shared.CloseIdleConnections();
  ASSERT_TRUE(shared.Do(Request{.url = server_.Url("/")}));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]) << "the second client shares the first one's pool";
  EXPECT_NE(ports[1], ports[2]) << "closing idle connections makes the next exchange open a new one";
}

TEST_F(ClientTest, ConcurrentExchangesShareThePool) {
  server_.Raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server_.Start();
  Client shared = client(std::chrono::seconds(60));  // the pool is under test, not the limit
  std::atomic<int> ok{0};
  std::vector<std::jthread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = shared.Do(Request{.url = server_.Url("/")});
        // The counter is atomic because eight threads raise it. A failed exchange or a wrong body
        // is simply not counted and leaves the sum below 40.
        if (r && r->body == "ok") ++ok;
      }
    });
  }
  // Destroying the jthreads joins them, so the total of 8 threads times 5 requests is final when
  // it is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace halvern::httpclient
