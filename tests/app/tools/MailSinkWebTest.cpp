// SPDX-License-Identifier: MIT
// krmailsink's web page and JSON API, checked from outside by MailSinkWebCheck.py: the API with
// Python's HTTP client, the page in headless Chromium over the DevTools protocol, mail sent by krsend.
#include <gtest/gtest.h>

#include "app/common/KrProcess.h"

namespace {

class MailSinkWeb : public ::testing::Test {
 protected:
  // The web page listens on a free port, so that runs side by side never meet.
  krtest::TProcessResult Check(const std::string& AMode) {
    const std::string Key = (Dir.Path() / "dkim.pem").string();
    EXPECT_EQ(krtest::Run({"/usr/bin/openssl", "genrsa", "-out", Key, "2048"}).ExitCode, 0);
    krtest::TMailSink Sink({"--dkim-key", Key, "--web", "127.0.0.1:0"});
    EXPECT_TRUE(Sink.Started()) << Sink.Log();
    if (!Sink.Started()) return {};
    return krtest::Run(
        {"/usr/bin/python3", std::string(KR_SOURCE_DIR) + "/tests/app/tools/MailSinkWebCheck.py",
         std::to_string(Sink.WebPort()), std::to_string(Sink.Port()), KR_SEND_PATH, Key, Dir.Path().string(),
         AMode},
        "", {}, 120000);
  }
  krtest::TTempDir Dir;
};

TEST_F(MailSinkWeb, ApiListsShowsDownloadsWaitsSearchesAndDeletes) {
  const auto R = Check("api");
  EXPECT_EQ(R.ExitCode, 0) << R.Out << R.Err;
}

TEST_F(MailSinkWeb, PageInChromiumShowsMailLiveAndRunsNothingFromIt) {
  const auto R = Check("browser");
  if (R.ExitCode == 77) GTEST_SKIP() << R.Out;
  EXPECT_EQ(R.ExitCode, 0) << R.Out << R.Err;
}

}  // namespace
