// SPDX-License-Identifier: MIT
// Compose + send beside the plain floor, to a fast SMTP sink in this process (a thread on 127.0.0.1
// that answers at once and reads the data in 256 KiB reads):
//   (a) one message with a 64 MiB attachment: TkrSmtp composing and sending it (streamed, as Send
//       does) against a write() loop of the composed bytes over the same dialogue; then the same over
//       STARTTLS against an SSL_write loop (target at least 0.85);
//   (b) one small message to 1,000 recipients (and 10,000, to show whether it is linear) against a
//       raw client writing the same commands pipelined, and against curl with 1,000 --mail-rcpt.
// The sides take turns, the first one moving on each round; each row gives the median time of each
// side and the floor's time over ours per round as median (min-max). Targets: (a) at least 0.6;
// (b) at most 1.5x curl's time, 10,000 recipients ten times 1,000's.
// Usage: bench_send [ROUNDS [MiB]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krBenchTable.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// A sink that speaks just enough SMTP: every command gets its reply at once, DATA is read until its
// final dot. Connections are served one after the other.
class TSink {
 public:
  TSink() {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    const int One = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    listen(FListen, 16);
    socklen_t L = sizeof A;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TSink() {
    FStop = true;
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FThread.join();
  }
  int Port() const { return FPort; }
  std::atomic<long long> DataBytes{0};

 private:
  void Run() {
    while (!FStop) {
      const int C = accept(FListen, nullptr, nullptr);
      if (C < 0) break;
      const int One = 1;
      setsockopt(C, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
      Serve(C);
      if (FSsl) {
        SSL_shutdown(FSsl);
        SSL_free(FSsl);
        FSsl = nullptr;
      }
      close(C);
    }
  }
  // The connection of the session being served: plain, or TLS after STARTTLS.
  SSL* FSsl = nullptr;
  ssize_t Read(int AFd, char* ABuf, std::size_t ASize) {
    if (!FSsl) return read(AFd, ABuf, ASize);
    const int N = SSL_read(FSsl, ABuf, static_cast<int>(std::min<std::size_t>(ASize, 1 << 30)));
    return N > 0 ? N : -1;
  }
  void Put(int AFd, const std::string& AText) {
    for (std::size_t Done = 0; Done < AText.size();) {
      const ssize_t N = FSsl ? SSL_write(FSsl, AText.data() + Done, static_cast<int>(AText.size() - Done))
                             : write(AFd, AText.data() + Done, AText.size() - Done);
      if (N <= 0) return;
      Done += static_cast<std::size_t>(N);
    }
  }

 public:
  // Offers STARTTLS with this server context (certificate and key loaded); nullptr: plain only.
  SSL_CTX* TlsContext = nullptr;

 private:
  void Serve(int AFd) {
    Put(AFd, "220 sink ESMTP\r\n");
    std::vector<char> Buf(256 << 10);
    std::string Pending, Replies;
    bool InData = false;
    std::uint32_t Tail = 0;  // the last two data bytes of the read before
    std::size_t Keep = 0;    // bytes kept at the start of the buffer for the next read
    long long Data = 0;
    for (;;) {
      const ssize_t Got = Read(AFd, Buf.data() + Keep, Buf.size() - Keep);
      if (Got <= 0) return;
      const ssize_t N = Got + static_cast<ssize_t>(Keep);
      Keep = 0;
      std::size_t I = 0;
      while (I < static_cast<std::size_t>(N)) {
        if (InData) {
          // Look for CR LF "." CR LF, jumping from dot to dot (the bytes before a dot may lie in the
          // read before: the last two are kept).
          const std::size_t Size = static_cast<std::size_t>(N);
          bool Ended = false;
          while (I < Size) {
            const char* Dot = static_cast<const char*>(std::memchr(Buf.data() + I, '.', Size - I));
            if (!Dot) {
              Data += static_cast<long long>(Size - I);
              if (Size >= 2)
                Tail = (static_cast<unsigned char>(Buf[Size - 2]) << 8) |
                       static_cast<unsigned char>(Buf[Size - 1]);
              I = Size;
              break;
            }
            const std::size_t D = static_cast<std::size_t>(Dot - Buf.data());
            const std::uint32_t Before = D >= 2 ? (static_cast<unsigned char>(Buf[D - 2]) << 8) |
                                                      static_cast<unsigned char>(Buf[D - 1])
                                         : D == 1 ? ((Tail & 0xFF) << 8) | static_cast<unsigned char>(Buf[0])
                                                  : Tail & 0xFFFF;
            if (Before == 0x0D0A && D + 2 >= Size) {
              // The bytes after the dot come with the next read: the dot is kept for it.
              Data += static_cast<long long>(D - I);
              std::memmove(Buf.data(), Buf.data() + D, Size - D);
              Keep = Size - D;
              Tail = 0x0D0A;
              I = Size;
              break;
            }
            if (Before == 0x0D0A && Buf[D + 1] == '\r' && Buf[D + 2] == '\n') {
              Data += static_cast<long long>(D - I);
              I = D + 3;
              Ended = true;
              break;
            }
            Data += static_cast<long long>(D + 1 - I);
            I = D + 1;
          }
          if (Ended) {
            InData = false;
            DataBytes += Data;
            Replies += "250 2.0.0 queued\r\n";
          }
          continue;
        }
        const char* Lf =
            static_cast<const char*>(std::memchr(Buf.data() + I, '\n', static_cast<std::size_t>(N) - I));
        const std::size_t End =
            Lf ? static_cast<std::size_t>(Lf - Buf.data()) + 1 : static_cast<std::size_t>(N);
        Pending.append(Buf.data() + I, End - I);
        I = End;
        if (!Lf) continue;
        const std::string Cmd = Pending.substr(0, 4);
        Pending.clear();
        if (Cmd == "EHLO" || Cmd == "ehlo")
          Replies += std::string("250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n") +
                     (TlsContext && !FSsl ? "250-STARTTLS\r\n" : "") + "250 SIZE\r\n";
        else if (Cmd == "STAR" && TlsContext && !FSsl) {
          Put(AFd, Replies + "220 go ahead\r\n");
          Replies.clear();
          FSsl = SSL_new(TlsContext);
          SSL_set_fd(FSsl, AFd);
          if (SSL_accept(FSsl) != 1) return;
        } else if (Cmd == "DATA") {
          Replies += "354 go on\r\n";
          InData = true;
          Tail = 0x0D0A;  // the data starts after a line end
          Data = 0;
        } else if (Cmd == "QUIT") {
          Put(AFd, Replies + "221 bye\r\n");
          return;
        } else {
          Replies += "250 ok\r\n";
        }
      }
      if (!Replies.empty()) {
        Put(AFd, Replies);
        Replies.clear();
      }
    }
  }

  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

void Build(TkrMailMessage& M, const std::string& AFile, int ARecipients) {
  if (!AFile.empty()) {
    TkrStringList Files{AFile};
    M.BuildMessage("See the attachment.", "", nullptr, &Files);
  } else {
    M.BuildMessage("A short letter.", "");
  }
  M.From().SetFullAddress("Bench Sender <sender@krinet.test>");
  M.ToList().Add("first@krinet.test");
  for (int I = 1; I < ARecipients; ++I) M.BCCList().Add("r" + std::to_string(I) + "@krinet.test");
  M.SetSubject("Bench");
}

double OurSend(int APort, const std::string& AFile, int ARecipients, bool ATls = false) {
  return Seconds([&] {
    TkrSmtp Smtp;
    Smtp.SetServer("127.0.0.1");
    Smtp.SetPort(APort);
    Smtp.SetUseTLS(ATls ? ctExplicit : ctNone);
    Smtp.SetTLSFlags(KR_DEFAULT_TLS_FLAGS);
    // The sink's certificate is made for this run: taken as it is.
    Smtp.OnVerifyServer = [](TkrObject*, TkrCertificate*, const std::string&, int, bool& AVerified) {
      AVerified = true;
    };
    Smtp.SetTimeOut(600000);
    Smtp.SetHostName("client.krinet.test");
    Smtp.SetDisableGuiProcessing(true);
    Smtp.Open();
    TkrMailMessage M;
    Build(M, AFile, ARecipients);
    Smtp.Send(&M);
    Smtp.Close();
  });
}

// The floor: the same dialogue written raw (pipelined), the data a write() loop of composed bytes.
double RawSend(int APort, const std::string& ACommands, const std::string& AData, int AReplies,
               SSL_CTX* ATls = nullptr) {
  return Seconds([&] {
    SSL* Ssl = nullptr;
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    const int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<std::uint16_t>(APort));
    if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) return;
    char Buf[65536];
    // The replies: greeting, EHLO, one per envelope command and DATA, then the data's and QUIT's.
    int Lines = 0;
    const auto WaitLines = [&](int ACount) {
      while (Lines < ACount) {
        const ssize_t N = Ssl ? SSL_read(Ssl, Buf, sizeof Buf) : read(Fd, Buf, sizeof Buf);
        if (N <= 0) return;
        for (ssize_t K = 0; K < N; ++K) Lines += Buf[K] == '\n';
      }
    };
    const auto Put = [&](const char* P, std::size_t N) {
      for (std::size_t Done = 0; Done < N;) {
        const std::size_t Step = std::min<std::size_t>(N - Done, 256 << 10);
        const ssize_t W = Ssl ? SSL_write(Ssl, P + Done, static_cast<int>(Step)) : write(Fd, P + Done, Step);
        if (W <= 0) return;
        Done += static_cast<std::size_t>(W);
      }
    };
    WaitLines(1);
    if (ATls) {
      // EHLO (five lines with STARTTLS) and STARTTLS, then the handshake; the dialogue goes on inside.
      const std::string Start = "EHLO client.krinet.test\r\nSTARTTLS\r\n";
      Put(Start.data(), Start.size());
      WaitLines(1 + 5 + 1);
      Ssl = SSL_new(ATls);
      SSL_set_fd(Ssl, Fd);
      if (SSL_connect(Ssl) != 1) return;
      Lines = 0;
    }
    Put(ACommands.data(), ACommands.size());
    WaitLines(AReplies);
    Put(AData.data(), AData.size());
    Put("QUIT\r\n", 6);
    WaitLines(AReplies + 2);
    if (Ssl) {
      SSL_shutdown(Ssl);
      SSL_free(Ssl);
    }
    close(Fd);
  });
}

std::string StuffedWire(const TkrStringList& ALines) {
  std::string S;
  for (int I = 0; I < ALines.Count(); ++I) {
    if (!ALines[I].empty() && ALines[I][0] == '.') S += '.';
    S += ALines[I];
    S += "\r\n";
  }
  return S + ".\r\n";
}

// Our times, one per round.
std::vector<double> Row(const char* AName, int ARounds, TSink& ASink, const std::string& AFile,
                        int ARecipients, SSL_CTX* AClientTls = nullptr) {
  TkrMailMessage M;
  Build(M, AFile, ARecipients);
  TkrStringList Lines = M.MessageSource();
  // The wire holds no Bcc field (Send removes it).
  for (int I = Lines.Count() - 1; I >= 0; --I)
    if (Lines[I].rfind("Bcc:", 0) == 0) {
      Lines.Delete(I);
      while (I < Lines.Count() && !Lines[I].empty() && (Lines[I][0] == ' ' || Lines[I][0] == '\t'))
        Lines.Delete(I);
    }
  const std::string Data = StuffedWire(Lines);
  std::string Commands = "EHLO client.krinet.test\r\nMAIL FROM:<sender@krinet.test>\r\n";
  Commands += "RCPT TO:<first@krinet.test>\r\n";
  for (int I = 1; I < ARecipients; ++I) Commands += "RCPT TO:<r" + std::to_string(I) + "@krinet.test>\r\n";
  Commands += "DATA\r\n";
  // EHLO has four reply lines; then one per MAIL, RCPT and DATA (after STARTTLS no greeting).
  const int Replies = (AClientTls ? 0 : 1) + 4 + 1 + ARecipients + 1;
  // With recipients, curl sends the same composed file with one --mail-rcpt each (a process of its
  // own, start-up included).
  std::string Curl;
  const std::string MailFile = std::string(AFile.empty() ? "/tmp" : AFile) + ".curl.eml";
  if (ARecipients > 1 && ARecipients <= 1000 && !CommandOutput("curl --version").empty()) {
    std::ofstream(MailFile, std::ios::binary) << Data.substr(0, Data.size() - 3);
    Curl = "curl -s smtp://127.0.0.1:" + std::to_string(ASink.Port()) + " --mail-from sender@krinet.test";
    Curl += " --mail-rcpt first@krinet.test";
    for (int I = 1; I < ARecipients; ++I) Curl += " --mail-rcpt r" + std::to_string(I) + "@krinet.test";
    Curl += " -T " + MailFile;
  }
  std::vector<double> Ours, Raw, Ratios, CurlT, CurlRatios;
  for (int R = 0; R < ARounds; ++R) {
    double O = 0, W = 0, C = 0;
    for (int K = 0; K < 3; ++K) switch ((K + R) % 3) {
        case 0:
          O = OurSend(ASink.Port(), AFile, ARecipients, AClientTls != nullptr);
          break;
        case 1:
          W = RawSend(ASink.Port(), Commands, Data, Replies, AClientTls);
          break;
        default:
          if (!Curl.empty()) C = Seconds([&] { CommandOutput(Curl); });
      }
    Ours.push_back(O);
    Raw.push_back(W);
    Ratios.push_back(W / O);
    if (C > 0) {
      CurlT.push_back(C);
      CurlRatios.push_back(C / O);
    }
  }
  std::printf("%-40s ours %9.2f ms  floor %9.2f ms  floor/ours %s\n", AName, SpreadOf(Ours).Median * 1000,
              SpreadOf(Raw).Median * 1000, FormatSpread(SpreadOf(Ratios)).c_str());
  if (!CurlT.empty())
    std::printf("%-40s curl %9.2f ms  curl/ours %s (target: ours at most 1.5x curl's time)\n", "",
                SpreadOf(CurlT).Median * 1000, FormatSpread(SpreadOf(CurlRatios)).c_str());
  if (!Curl.empty()) std::remove(MailFile.c_str());
  std::fflush(stdout);
  return Ours;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--recipients") == 0) {
    // One of our sends alone, for a profiler.
    TSink Sink;
    std::printf("%.2f ms\n", OurSend(Sink.Port(), "", std::atoi(argv[2])) * 1000);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--port") == 0) {
    // Sends to a server already listening (smtp-sink of the test servers): each send's time.
    for (int R = 0; R < 10; ++R)
      std::printf("%.2f ms\n", OurSend(std::atoi(argv[2]), "", std::atoi(argv[3])) * 1000);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--file") == 0) {
    TSink Sink;
    std::printf("%.2f ms\n", OurSend(Sink.Port(), argv[2], 1) * 1000);
    return 0;
  }
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int Mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  char Templ[] = "/tmp/krbenchsendXXXXXX";
  const int Fd = mkstemp(Templ);
  if (Fd < 0) return 1;
  close(Fd);
  {
    std::ofstream F(Templ, std::ios::binary);
    std::mt19937_64 Gen(7);
    std::vector<std::uint64_t> Block(1 << 16);
    for (long Done = 0; Done < (static_cast<long>(Mib) << 20); Done += static_cast<long>(Block.size() * 8)) {
      for (auto& W : Block) W = Gen();
      F.write(reinterpret_cast<const char*>(Block.data()), static_cast<std::streamsize>(Block.size() * 8));
    }
  }
  TSink Sink;
  std::printf("%d rounds; the floor writes composed bytes (composing it is outside its clock)\n\n", Rounds);
  Row(("(a) compose+send " + std::to_string(Mib) + " MiB, plain").c_str(), Rounds, Sink, Templ, 1);
  {
    // The same over STARTTLS: a certificate made for the run, the floor an SSL_write loop.
    const std::string Dir = std::string(Templ) + ".tls";
    std::filesystem::create_directory(Dir);
    CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + Dir +
                  "/key.pem -out " + Dir + "/cert.pem");
    SSL_CTX* Server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* Client = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_use_certificate_file(Server, (Dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(Server, (Dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) == 1) {
      Sink.TlsContext = Server;
      Row("    the same over STARTTLS", Rounds, Sink, Templ, 1, Client);
      Sink.TlsContext = nullptr;
    } else {
      std::printf("    STARTTLS: no certificate could be made (openssl req): left out\n");
    }
    SSL_CTX_free(Client);
    std::filesystem::remove_all(Dir);
    // The server context stays: the sink thread may still hold a session.
  }
  const std::vector<double> Thousand = Row("(b) one message to 1,000 recipients", Rounds, Sink, "", 1000);
  const std::vector<double> TenThousand =
      Row("    one message to 10,000 recipients", Rounds, Sink, "", 10000);
  // Linear: ten times the recipients take at most ten times as long (the same round's pair).
  std::vector<double> Growth;
  for (std::size_t R = 0; R < Thousand.size() && R < TenThousand.size(); ++R)
    Growth.push_back(TenThousand[R] / Thousand[R]);
  std::printf("%-40s 10,000's time / 1,000's %s (target: at most 10x)\n", "",
              FormatSpread(SpreadOf(Growth)).c_str());
  std::remove(Templ);
  return 0;
}
