/*
 * Tests SCRAM-SHA-256 from both sides: the client and the server session reproduce a fixed example
 * exchange, and the parsers of the server's two messages reject malformed input with exact
 * messages. The client's steps run in a fixed order: client_first, then client_final on the
 * server-first message, then verify_server_final, each relying on state left by the one before.
 * The last tests run scram_authenticate over a socket pair whose replies are written before the
 * call, then read back the request frames the client sent.
 */
#include "client/scram.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/scram_server.h"
#include "core/fd.h"
#include "core/net.h"

namespace tesvo::client {
namespace {

// The published SCRAM-SHA-256 example exchange (RFC 7677, section 3).
constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "pencil";
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Fixes the client nonce so that every message the client builds is predictable and can be
// compared byte for byte.
ScramClient rfc_client() {
  return ScramClient(kUser, std::string(kPassword), std::string(kClientNonce));
}

TEST(Scram, ReproducesThePublishedExample) {
  ScramClient scram = rfc_client();
  EXPECT_EQ(scram.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  // client_final needs the server-first message, whose nonce must extend the client's, to build
  // the proof.
  auto final_message = scram.client_final(kServerFirst);
  ASSERT_TRUE(final_message.has_value()) << final_message.error();
  EXPECT_EQ(*final_message, kClientFinal);
  // Succeeds only after client_final, which is where the expected server signature is derived.
  auto verified = scram.verify_server_final(kServerFinal);
  EXPECT_TRUE(verified.has_value()) << verified.error();
}

TEST(Scram, ServerSideReproducesThePublishedExample) {
  auto first = parse_client_first("n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->user, "user");
  auto salt = base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  ASSERT_TRUE(salt.has_value());
  // The credentials come from the password, the decoded salt and 4096 iterations; the fixed server
  // nonce makes server_first come out exactly as the example.
  ScramServerSession session(*first, derive_scram_credentials(kPassword, *salt, 4096),
                             "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  EXPECT_EQ(session.server_first(), kServerFirst);
  auto final_message = session.server_final(kClientFinal);
  ASSERT_TRUE(final_message.has_value()) << final_message.error();
  EXPECT_EQ(*final_message, kServerFinal);

  // A proof made with another password, a replayed nonce or another binding is refused.
  ScramClient wrong(kUser, "pencil2", std::string(kClientNonce));
  auto wrong_final = wrong.client_final(kServerFirst);
  ASSERT_TRUE(wrong_final.has_value());
  struct Case {
    std::string client_final;
    std::string error;
  } cases[] = {
      {*wrong_final, "invalid proof"},
      {"c=biws,r=rOprNGfwEbeRWgbNEkqO,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "nonce mismatch"},
      {"c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=AAAA",
       "channel binding mismatch"},
      {"c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0", "missing proof"},
      {"c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=AAAA", "invalid proof"},
  };
  // One session, already used for the successful exchange, judges every case, so each refusal
  // depends only on the message passed in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_final);
    auto r = session.server_final(c.client_final);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Scram, ClientNonceIs16RandomBytesInBase64) {
  auto a = new_client_nonce();
  auto b = new_client_nonce();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // 16 bytes make five full 3-byte groups (20 characters) plus one leftover byte (4 characters
  // with two padding signs), giving 24.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_TRUE(a->ends_with("=="));
  EXPECT_EQ(base64_decode(*a)->size(), 16u);
  EXPECT_NE(*a, *b);
  // The user name goes into client_first as given, commas and equals signs included.
  EXPECT_EQ(ScramClient("us,er=", "pw", *a).client_first(), "n,,n=us,er=,r=" + *a);
}

// Each case gives a server-first message and the error client_final must return, or an empty
// string where it must succeed.
TEST(Scram, ServerFirstChecks) {
  const std::string nonce(kClientNonce);
  const std::string salt = ",s=W22ZaJ0SNY7soEsUEjb6gQ==";
  struct Case {
    std::string server_first;
    std::string error;  // empty: accepted
  } cases[] = {
      {"r=" + nonce + "XYZ" + salt + ",i=4096", ""},
      {"r=" + nonce + salt + ",i=4096", ""},  // the nonce may equal the client's
      {"r=" + nonce + salt + ",i=+4096", ""},
      {"r=" + nonce + salt + ",e=ext,i=4096,x=", ""},    // other attributes are ignored
      {"r=other" + salt + ",i=1,r=" + nonce + "A", ""},  // a repeat replaces the earlier one
      {"r=" + nonce + salt + ",i=0", "server-first missing r=/s=/i=: r=" + nonce + salt + ",i=0"},
      {"r=" + nonce + ",i=4096", "server-first missing r=/s=/i=: r=" + nonce + ",i=4096"},
      {"r=" + salt + ",i=4096", "server-first missing r=/s=/i=: r=" + salt + ",i=4096"},
      {"r=" + nonce + ",s=,i=1", "server-first missing r=/s=/i=: r=" + nonce + ",s=,i=1"},
      {"", "server-first missing r=/s=/i=: "},
      {"r=" + nonce + salt + ",i=-1", "bad i=: invalid digit found in string"},
      {"r=" + nonce + salt + ",i=", "bad i=: cannot parse integer from empty string"},
      {"r=" + nonce + salt + ",i=+", "bad i=: invalid digit found in string"},
      {"r=" + nonce + salt + ",i=4294967296", "bad i=: number too large to fit in target type"},
      {"r=" + nonce + salt + ",i=99999999999x", "bad i=: number too large to fit in target type"},
      {"i=x,r=" + nonce + salt + ",i=4096", "bad i=: invalid digit found in string"},
      {"r=X" + nonce + salt + ",i=4096",
       "server nonce does not extend client_nonce \u2014 possible MITM"},
      {"r=" + nonce.substr(0, 19) + salt + ",i=4096",
       "server nonce does not extend client_nonce \u2014 possible MITM"},
      {"r=" + nonce + ",s=W22Z-a==,i=4096", "Invalid symbol 45, offset 4."},
      {"r=" + nonce + ",s=W22,i=4096", "Invalid padding"},
  };
  // A fresh client per case, so every message is judged against the same client nonce and no
  // earlier case's state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_first);
    ScramClient scram = rfc_client();
    auto r = scram.client_final(c.server_first);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Each case runs one complete client up to the server-final step and then checks only what
// verify_server_final makes of the given message.
TEST(Scram, ServerFinalChecks) {
  const std::string right(kServerFinal);
  std::string flipped = right;
  // Index 2 is the first symbol after "v="; switching between 'A' and 'B' always changes it while
  // keeping the text valid base64 of the right length.
  flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string server_final;
    std::string error;
  } cases[] = {
      {right, ""},
      {"", "server-final must start with v="},
      {"v", "server-final must start with v="},
      {"e=invalid-proof", "server-final must start with v="},
      {"V=" + right.substr(2), "server-final must start with v="},
      {"v=", "server signature length mismatch"},
      {"v=" + base64_encode(std::string(31, 'a')), "server signature length mismatch"},
      {"v=" + base64_encode(std::string(33, 'a')), "server signature length mismatch"},
      {"v=@@@@", "Invalid symbol 64, offset 0."},
      {flipped, "server signature mismatch \u2014 MITM or wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_final);
    ScramClient scram = rfc_client();
    // The client must first have handled the server-first message, or there is no signature to
    // compare against.
    ASSERT_TRUE(scram.client_final(kServerFirst).has_value());
    auto r = scram.verify_server_final(c.server_final);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// scram_authenticate over a socket pair: the peer's replies are queued before the call, and the
// requests are read back afterwards.
struct Conversation {
  // Reply bodies written to the client in this order before the call; when they run out the client
  // reads end of stream.
  std::vector<std::string> replies;
  // Checked only when error is not empty.
  WireErrorKind kind;
  std::string error;  // empty: success
};

// Returns the bodies of the frames the client sent, in order, so tests can check the exact
// requests.
std::vector<std::string> run_conversation(const Conversation& c) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Connection client{Fd(fds[0])};
  Fd server(fds[1]);
  (void)set_recv_timeout(client.fd(), std::chrono::seconds(10));
  for (const std::string& reply : c.replies) {
    EXPECT_TRUE(write_all(server.get(), encode_frame(reply)).has_value());
  }
  ::shutdown(server.get(), SHUT_WR);
  auto r = scram_authenticate(client, kUser, kPassword, std::string(kClientNonce));
  if (c.error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().message;
  } else if (r.has_value()) {
    ADD_FAILURE() << "authentication succeeded";
  } else {
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.error);
  }
  ::shutdown(client.fd(), SHUT_WR);
  std::vector<std::string> requests;
  FdSource source(server.get());
  BufferedReader in(source);
  for (;;) {
    auto frame = read_frame_or_eof(in);
    // Stops on a read error as well as at a clean end, returning whatever frames came before.
    if (!frame || !*frame) break;
    requests.push_back(**frame);
  }
  return requests;
}

// Wraps a SCRAM message in a successful reply whose data object carries it under "payload".
std::string payload_reply(std::string_view payload) {
  return dump_json(Json{{"ok", true}, {"data", {{"payload", payload}}}});
}

// The kind in the conversation is ignored here because success is expected.
TEST(ScramAuthenticate, SendsBothCommandsAndChecksTheServer) {
  auto requests = run_conversation(
      {{payload_reply(kServerFirst), payload_reply(kServerFinal)}, WireErrorKind::ServerError, ""});
  ASSERT_EQ(requests.size(), 2u);
  // The request's keys come out sorted, so "cmd" always precedes "payload".
  EXPECT_EQ(requests[0],
            "{\"cmd\":\"authenticate\",\"payload\":\"n,,n=user,r=rOprNGfwEbeRWgbNEkqO\"}");
  EXPECT_EQ(requests[1], "{\"cmd\":\"authenticate_continue\",\"payload\":\"" +
                             std::string(kClientFinal) + "\"}");
}

// Each case is a conversation that must fail at a given point; the ones that start with a valid
// first reply fail in the second step.
TEST(ScramAuthenticate, Failures) {
  const std::string first = payload_reply(kServerFirst);
  const Conversation cases[] = {
      {{"{\"ok\":false,\"error\":\"unknown user\"}"}, WireErrorKind::ServerError, "unknown user"},
      {{"{\"ok\":false}"}, WireErrorKind::ServerError, "unknown wire error"},
      {{"{\"ok\":true}"}, WireErrorKind::ServerError, "no server-first payload"},
      {{"{\"ok\":true,\"data\":{\"payload\":5}}"},
       WireErrorKind::ServerError,
       "no server-first payload"},
      {{"{\"ok\":true,\"data\":\"r=x\"}"}, WireErrorKind::ServerError, "no server-first payload"},
      {{"{\"ok\":tru"}, WireErrorKind::ReplyFailed, "EOF while parsing a value at line 1 column 9"},
      {{}, WireErrorKind::ReplyFailed, "failed to fill whole buffer"},
      {{payload_reply("r=elsewhere,s=AAAA,i=1")},
       WireErrorKind::ServerError,
       "server nonce does not extend client_nonce \u2014 possible MITM"},
      {{first, "{\"ok\":true,\"data\":{}}"}, WireErrorKind::ServerError, "no server-final payload"},
      {{first, "{\"ok\":false,\"error\":\"authentication failed\"}"},
       WireErrorKind::ServerError,
       "authentication failed"},
      {{first, payload_reply("e=invalid-proof")},
       WireErrorKind::ServerError,
       "server-final must start with v="},
      {{first, payload_reply("v=6rriURBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")},
       WireErrorKind::ServerError,
       "server signature mismatch \u2014 MITM or wrong password"},
      {{first}, WireErrorKind::ReplyFailed, "failed to fill whole buffer"},
  };
  for (const Conversation& c : cases) {
    SCOPED_TRACE(c.error);
    // The returned requests are not needed; run_conversation checks the outcome itself.
    run_conversation(c);
  }
}

}  // namespace
}  // namespace tesvo::client
