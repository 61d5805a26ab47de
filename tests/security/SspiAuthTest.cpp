// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "common/KrAssert.h"
#include "platform/krStreams.h"
#include "security/krSspiAuth.h"

using namespace krinet;

namespace {

// A package that answers each step with a scripted status and token.
struct TScriptStep {
  TkrSecStatus Status;
  std::string Token;
};

// Plays its steps in order, one per InitializeSecurityContext call, and records what it receives.
// The step index belongs to the package and not to a context, so a restarted handshake goes on
// with the next step rather than the first.
class TScriptedPackage : public TkrSecurityPackage {
 public:
  TScriptedPackage(std::string AName, std::vector<TScriptStep> ASteps,
                   TkrSecStatus ACompleteStatus = SEC_E_OK)
      : FName(std::move(AName)), FSteps(std::move(ASteps)), FCompleteStatus(ACompleteStatus) {}
  TkrSecPkgInfo Info() const override {
    TkrSecPkgInfo I;
    I.Name = FName;
    return I;
  }
  TkrSecStatus AcquireCredentialsHandle(std::uint32_t, const void*,
                                        std::shared_ptr<TkrSecCredentials>& C) override {
    C = std::make_shared<TkrSecCredentials>();
    return SEC_E_OK;
  }
  TkrSecStatus InitializeSecurityContext(TkrSecCredentials*, std::shared_ptr<TkrSecContext>& AContext,
                                         const std::string&, std::uint32_t, const TkrSecBufferDesc* AInput,
                                         TkrSecBufferDesc* AOutput, std::uint32_t&) override {
    // A null context marks the start of a handshake, so NewContexts counts handshakes begun and
    // not steps taken.
    if (!AContext) {
      AContext = std::make_shared<TkrSecContext>();
      ++NewContexts;
    }
    // A missing or empty input is stored as an empty string, which keeps Inputs in line with the
    // steps played.
    Inputs.push_back(AInput && !AInput->empty()
                         ? std::string(AInput->front().Data.begin(), AInput->front().Data.end())
                         : std::string());
    // at() throws std::out_of_range when more steps are asked for than were scripted.
    const TScriptStep& S = FSteps.at(FStep++);
    AOutput->front().Data.assign(S.Token.begin(), S.Token.end());
    return S.Status;
  }
  // Leaves the token as it is, so a test still finds the scripted text in the stream after
  // completion.
  TkrSecStatus CompleteAuthToken(TkrSecContext*, TkrSecBufferDesc*) override {
    ++CompleteCalls;
    return FCompleteStatus;
  }
  std::vector<std::string> Inputs;
  int CompleteCalls = 0;
  int NewContexts = 0;

 private:
  std::string FName;
  std::vector<TScriptStep> FSteps;
  std::size_t FStep = 0;
  TkrSecStatus FCompleteStatus;
};

std::string Content(TkrMemoryStream& S) {
  TkrByteArray B = S.Bytes();
  return std::string(B.begin(), B.end());
}

// Replaces the client's last token with the server's answer and rewinds, so that the next
// GenerateToken call reads it from the start.
void PutServerToken(TkrMemoryStream& S, const std::string& AToken) {
  S.SetSize(0);
  S.WriteString(AToken);
  S.SetPosition(0);
}

// The caller gets the same object that was registered, and can read its counters after the run.
// Each test uses package names of its own, since nothing here removes a registration.
std::shared_ptr<TScriptedPackage> Register(const std::string& AName, std::vector<TScriptStep> ASteps,
                                           TkrSecStatus ACompleteStatus = SEC_E_OK) {
  TkrSspi Loader;
  Loader.GetFunctionTable();
  auto P = std::make_shared<TScriptedPackage>(AName, std::move(ASteps), ACompleteStatus);
  RegisterSecurityPackage(P);
  return P;
}

}  // namespace

// GenerateToken returns false while the package wants another step. The empty last token must
// replace the server's text in the stream, or that text would look like output to send.
TEST(NtAuthSspi, GenerateToken_CompleteWithoutFinalTokenEmptiesTheStream) {
  auto P = Register("ScriptNoFinal", {{SEC_I_CONTINUE_NEEDED, "first"}, {SEC_E_OK, ""}});
  TkrNtAuthClientSspi Ctx;
  TkrMemoryStream S;
  EXPECT_FALSE(Ctx.GenerateToken("ScriptNoFinal", S, nullptr, "t"));
  EXPECT_EQ(Content(S), "first");
  PutServerToken(S, "server says");
  EXPECT_TRUE(Ctx.GenerateToken("ScriptNoFinal", S, nullptr, "t"));
  EXPECT_EQ(S.Size(), 0);
  EXPECT_EQ(P->Inputs, (std::vector<std::string>{"", "server says"}));
}

// Both statuses call for CompleteAuthToken, hence two calls, but only the second one ends the
// exchange.
TEST(NtAuthSspi, GenerateToken_CompletesTokenWhenThePackageAsks) {
  auto P = Register("ScriptComplete", {{SEC_I_COMPLETE_AND_CONTINUE, "a"}, {SEC_I_COMPLETE_NEEDED, "b"}});
  TkrNtAuthClientSspi Ctx;
  TkrMemoryStream S;
  EXPECT_FALSE(Ctx.GenerateToken("ScriptComplete", S, nullptr, ""));
  PutServerToken(S, "x");
  EXPECT_TRUE(Ctx.GenerateToken("ScriptComplete", S, nullptr, ""));
  EXPECT_EQ(Content(S), "b");
  EXPECT_EQ(P->CompleteCalls, 2);
}

// A failure can come from the step itself or from the completion after it. In the second case the
// error must carry the completion's status, not SEC_I_COMPLETE_NEEDED.
TEST(NtAuthSspi, GenerateToken_RaisesFailingStatuses) {
  Register("ScriptFails", {{SEC_E_LOGON_DENIED, ""}});
  Register("ScriptCompleteFails", {{SEC_I_COMPLETE_NEEDED, "z"}}, SEC_E_INTERNAL_ERROR);
  struct {
    const char* Package;
    TkrSecStatus Status;
  } Cases[] = {{.Package = "ScriptFails", .Status = SEC_E_LOGON_DENIED},
               {.Package = "ScriptCompleteFails", .Status = SEC_E_INTERNAL_ERROR}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Package);
    TkrNtAuthClientSspi Ctx;
    TkrMemoryStream S;
    krtest::ExpectRaise<EkrSSPIError>([&] { Ctx.GenerateToken(C.Package, S, nullptr, ""); },
                                      {.Code = C.Status});
  }
}

TEST(NtAuthSspi, FirstStepStartsAFreshContext) {
  auto P = Register("ScriptRestart", {{SEC_I_CONTINUE_NEEDED, "one"}, {SEC_I_CONTINUE_NEEDED, "two"}});
  TkrNtAuthClientSspi Ctx;
  TkrMemoryStream S;
  Ctx.GenerateToken("ScriptRestart", S, nullptr, "");
  // An empty stream holds no server answer, so the next call begins again with a null context
  // although the first one asked to continue.
  S.SetSize(0);
  Ctx.GenerateToken("ScriptRestart", S, nullptr, "");
  EXPECT_EQ(Content(S), "two");
  EXPECT_EQ(P->Inputs, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(P->NewContexts, 2);
}
