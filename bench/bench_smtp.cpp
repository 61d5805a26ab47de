// SMTP send throughput of TkrSmtp next to Python's smtplib + email and curl, on loopback:
//   (a) 2000 small messages over one connection to smtp-sink: messages per second;
//   (b) one message with a 64 MiB attachment to smtp-sink: MB/s of attachment data;
//   (c) the same over STARTTLS to the local Postfix (port 25). Postfix takes at most 50 MiB per
//       message there, so this run uses a 32 MiB attachment.
// Needs the test servers (scripts/testenv/up). Usage: bench_smtp [count] [attachment MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> ReadEnv() {
  std::map<std::string, std::string> Env;
  const char* P = std::getenv("KR_TESTENV");
  std::ifstream In(P && *P ? P : "/tmp/krinet-testenv/env");
  for (std::string Line; std::getline(In, Line);) {
    auto Eq = Line.find('=');
    if (Eq != std::string::npos) Env[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Env;
}

double Seconds(const std::function<void()>& AAction) {
  auto Start = std::chrono::steady_clock::now();
  AAction();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

std::string Run(const std::string& ACommand) {
  std::string Out;
  if (FILE* P = popen((ACommand + " 2>&1").c_str(), "r")) {
    char Buf[4096];
    std::size_t N;
    while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
    pclose(P);
  }
  return Out;
}

// The seconds a companion printed as "name seconds", or -1.
double ParseSeconds(const std::string& AOutput) {
  auto Sp = AOutput.rfind(' ');
  if (Sp == std::string::npos) return -1;
  char* End = nullptr;
  double V = std::strtod(AOutput.c_str() + Sp + 1, &End);
  return End == AOutput.c_str() + Sp + 1 ? -1 : V;
}

double CurlSeconds(const std::string& AArgs) {
  std::string Cmd = "curl -s -S " + AArgs;
  double T = Seconds([&] {
    std::string Out = Run(Cmd);
    if (!Out.empty()) std::fprintf(stderr, "curl: %s\n", Out.c_str());
  });
  return T;
}

struct TSetup {
  std::string Host;
  int Port = 0;
  TkrClientTlsMode Tls = ctNone;
  std::string From, To;
};

void OpenClient(TkrSmtp& ASmtp, const TSetup& ASetup) {
  ASmtp.SetServer(ASetup.Host);
  ASmtp.SetPort(ASetup.Port);
  ASmtp.SetUseTLS(ASetup.Tls);
  ASmtp.SetTimeOut(600000);
  ASmtp.SetHostName("client.krinet.test");
  ASmtp.SetDisableGuiProcessing(true);
  ASmtp.Open();
}

double OursSmall(const TSetup& ASetup, int ACount) {
  return Seconds([&] {
    TkrSmtp Smtp;
    OpenClient(Smtp, ASetup);
    for (int I = 0; I < ACount; ++I) {
      TkrMailMessage M;
      M.BuildMessage("A short message body.\r\nSecond line.", "");
      M.From().SetFullAddress(ASetup.From);
      M.ToList().Add(ASetup.To);
      M.SetSubject("Small message " + std::to_string(I));
      Smtp.Send(&M);
    }
    Smtp.Close();
  });
}

struct TLargeTimes {
  double Total = 0;    // connect, compose, send, close
  double Compose = 0;  // of that, composing the message lines
};

// Composes and sends one message with the attachment; AComposed receives the composed lines.
TLargeTimes OursLarge(const TSetup& ASetup, const std::string& AAttachment, std::string* AComposed) {
  TLargeTimes T;
  T.Total = Seconds([&] {
    TkrSmtp Smtp;
    OpenClient(Smtp, ASetup);
    TkrMailMessage M;
    TkrStringList Files{AAttachment};
    M.BuildMessage("See the attachment.", "", nullptr, &Files);
    M.From().SetFullAddress(ASetup.From);
    M.ToList().Add(ASetup.To);
    M.SetSubject("Large attachment");
    Smtp.Send(&M);
    Smtp.Close();
    if (AComposed) *AComposed = M.MessageSource().Text();
  });
  // Composing alone, on a message of its own (Send gives the message a new identifier, which
  // composes it again, so it cannot be timed inside the run above).
  TkrMailMessage M;
  TkrStringList Files{AAttachment};
  M.BuildMessage("See the attachment.", "", nullptr, &Files);
  M.SetSubject("Large attachment");
  T.Compose = Seconds([&] { M.MessageSource(); });
  return T;
}

// Sends lines composed beforehand, as curl sends a prepared file.
double OursPrepared(const TSetup& ASetup, const std::string& AComposed) {
  TkrSmtp Smtp;
  Smtp.MailData().SetText(AComposed);
  Smtp.SetMailFrom(ASetup.From);
  Smtp.MailToList().Add(ASetup.To);
  return Seconds([&] {
    OpenClient(Smtp, ASetup);
    Smtp.Send();
    Smtp.Close();
  });
}

void Report(const char* AWhat, const char* AUnit, double AAmount, double AOurs, double APython,
            double ACurl) {
  auto Rate = [&](double S) { return S > 0 ? AAmount / S : 0.0; };
  std::printf("%-44s %12.1f %12.1f %12.1f   x%.2f vs python, x%.2f vs curl  (%s)\n", AWhat, Rate(AOurs),
              Rate(APython), Rate(ACurl), APython > 0 ? APython / AOurs : 0.0,
              ACurl > 0 ? ACurl / AOurs : 0.0, AUnit);
}

}  // namespace

int main(int argc, char** argv) {
  int Count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int MiB = argc > 2 ? std::atoi(argv[2]) : 64;
  const int TlsMiB = 32;
  auto Env = ReadEnv();
  if (Env["KR_SMTP_SINK_PORT"].empty()) {
    std::fprintf(stderr, "no test environment: run scripts/testenv/up first\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", Env["KR_TEST_CA"].c_str(), 1);
  const std::string Host = Env["KR_SMTP_HOST"];
  const std::string Python =
      "/usr/bin/python3 " + (fs::path(__FILE__).parent_path() / "bench_smtp_python.py").string();
  fs::path Work = fs::temp_directory_path() / ("kr-bench-smtp-" + std::to_string(getpid()));
  fs::create_directories(Work);

  TSetup Sink{Host, std::stoi(Env["KR_SMTP_SINK_PORT"]), ctNone, "Bench Sender <sender@krinet.test>",
              "to@krinet.test"};
  TSetup Postfix{Host, std::stoi(Env["KR_SMTP_PORT_PLAIN"]), ctExplicit, "Bench Sender <sender@krinet.test>",
                 "user3@krinet.test"};
  std::string Url = "smtp://" + Host + ":";

  std::printf("%-44s %12s %12s %12s\n", "", "krinet", "python", "curl");

  // (a) small messages.
  {
    double Ours = OursSmall(Sink, Count);
    double Py = ParseSeconds(Run(Python + " small " + Host + " " + std::to_string(Sink.Port) + " " +
                                 std::to_string(Count) + " sender@krinet.test " + Sink.To));
    fs::path Eml = Work / "small.eml";
    std::ofstream(Eml, std::ios::binary) << "From: Bench Sender <sender@krinet.test>\r\nTo: " << Sink.To
                                         << "\r\nSubject: Small message\r\nMIME-Version: 1.0\r\n"
                                            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                            "A short message body.\r\nSecond line.\r\n";
    fs::path Config = Work / "curl-small.cfg";
    {
      std::ofstream C(Config);
      C << "mail-from = \"sender@krinet.test\"\nmail-rcpt = \"" << Sink.To << "\"\n";
      for (int I = 0; I < Count; ++I)
        C << "upload-file = \"" << Eml.string() << "\"\nurl = \"" << Url << Sink.Port << "\"\n";
    }
    double Curl = CurlSeconds("-K " + Config.string());
    Report(("(a) " + std::to_string(Count) + " small messages, one connection").c_str(), "messages/s", Count,
           Ours, Py, Curl);
  }

  // (b), (c) one large attachment.
  auto Large = [&](const TSetup& ASetup, int AMiB, bool ATls, const char* AWhat) {
    fs::path Data = Work / ("data-" + std::to_string(AMiB) + ".bin");
    {
      std::ofstream D(Data, std::ios::binary);
      std::mt19937_64 Rng(42);
      std::string Block(1 << 20, '\0');
      for (int I = 0; I < AMiB; ++I) {
        for (std::size_t J = 0; J < Block.size(); J += 8) {
          auto V = Rng();
          std::memcpy(&Block[J], &V, 8);
        }
        D << Block;
      }
    }
    std::string Composed;
    TLargeTimes Ours = OursLarge(ASetup, Data.string(), &Composed);
    fs::path Eml = Work / "large.eml";
    std::ofstream(Eml, std::ios::binary) << Composed;
    double Prepared = OursPrepared(ASetup, Composed);
    Composed.clear();
    std::string TlsArgs = ATls ? " starttls " + Env["KR_TEST_CA"] : "";
    double Py = ParseSeconds(Run(Python + " large " + Host + " " + std::to_string(ASetup.Port) + " " +
                                 Data.string() + " sender@krinet.test " + ASetup.To + TlsArgs));
    std::string CurlTls = ATls ? " --ssl-reqd --cacert " + Env["KR_TEST_CA"] : "";
    double Curl = CurlSeconds("--mail-from sender@krinet.test --mail-rcpt " + ASetup.To + CurlTls + " -T " +
                              Eml.string() + " " + Url + std::to_string(ASetup.Port));
    Report(AWhat, "MB/s of attachment", AMiB * 1.048576, Ours.Total, Py, Curl);
    std::printf(
        "    krinet composing %.2f s of %.2f s; sending prepared lines like curl: %.1f MB/s (x%.2f vs "
        "curl)\n",
        Ours.Compose, Ours.Total, AMiB * 1.048576 / Prepared, Curl > 0 ? Curl / Prepared : 0.0);
    fs::remove(Data);
    fs::remove(Eml);
  };
  for (bool Tls : {false, true}) {
    try {
      if (Tls)
        Large(Postfix, TlsMiB, true,
              ("(c) " + std::to_string(TlsMiB) + " MiB attachment, STARTTLS (Postfix)").c_str());
      else
        Large(Sink, MiB, false,
              ("(b) " + std::to_string(MiB) + " MiB attachment, plain (smtp-sink)").c_str());
    } catch (const std::exception& E) {
      std::printf("%s run failed: %s\n", Tls ? "STARTTLS" : "plain", E.what());
    }
  }
  std::printf("krinet and python include composing the message; curl sends a file composed beforehand.\n");

  // Postfix delivered the STARTTLS runs into a Maildir: drop them.
  std::error_code Ec;
  for (const char* Sub : {"new", "cur"})
    for (auto& F :
         fs::directory_iterator(fs::path(Env["KR_MAILDIR_ROOT"]) / "krinet.test" / "user3" / Sub, Ec))
      fs::remove(F.path(), Ec);
  fs::remove_all(Work, Ec);
  return 0;
}
