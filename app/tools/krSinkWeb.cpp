// SPDX-License-Identifier: MIT
#include "krSinkWeb.h"

#include <sys/socket.h>

#include <httplib.h>

#include <cstdio>
#include <ctime>

#include "krSinkMessage.h"
#include "mime/krMailHeader.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

// The page: its own script and style only, and frames only from here.
const char* const KPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A captured HTML body: no script, nothing loaded but inline images, in a sandbox even when opened by
// itself; remote images only when asked for.
const char* const KBodyPolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src 'none'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'self'";
// Differs from KBodyPolicy only in img-src, so a change to one usually belongs in the other. Both
// leave frame-ancestors at 'self', which lets the page show the body in a frame.
const char* const KBodyPolicyRemote =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data: http: https:; font-src 'none'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'self'";

// 1 MiB of text at most goes into the JSON of one message; the reply says in textTruncated whether
// it was cut. HTML has its own route and a larger limit.
constexpr std::size_t KMaxTextBytes = 1 << 20;
constexpr std::size_t KMaxHtmlBytes = 4 << 20;

// Json only escapes the inner text; the surrounding quotes are added here. Strings taken from a
// message go through this, so they cannot end a JSON string early.
std::string Quote(const std::string& AText) {
  return "\"" + TkrSinkWeb::Json(AText) + "\"";
}

// Uses the reentrant gmtime_r because requests run on several threads. The result is UTC, hence
// the literal Z; with a four-digit year it takes 20 characters and the terminator, which fits the
// 32-byte buffer.
std::string IsoTime(std::time_t ATime) {
  std::tm Tm;
  ::gmtime_r(&ATime, &Tm);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Tm);
  return Text;
}

// One word for all signatures: fail when any failed, pass when all passed; null when not checked.
std::string DkimWord(const TkrSinkStoredMessage& M) {
  // The bare word null is a JSON null, while the other outcomes are returned as quoted strings.
  if (!M.DkimChecked) return "null";
  std::string Word = "pass";
  for (const TkrSinkDkimResult& R : M.Dkim) {
    // A later result that is not a pass replaces an earlier one, so the loop must stop at the
    // first fail. For pass, none, fail the word goes from "pass" to "none" to "fail"; for fail,
    // none it stays "fail".
    if (R.Result != "pass") Word = R.Result;
    if (R.Result == "fail") break;
  }
  return Quote(Word);
}

// One JSON object for the list, the wait for the next message and the start of the detail reply.
// It must end in its closing brace, because the detail handler removes that last character to
// append more members.
std::string Summary(const TkrSinkStoredMessage& M) {
  std::string Rcpt;
  for (const std::string& R : M.Envelope.Recipients) Rcpt += (Rcpt.empty() ? "" : ",") + Quote(R);
  return "{\"id\":" + IntToStr(M.Id) + ",\"from\":" + Quote(M.From) + ",\"to\":" + Quote(M.To) +
         ",\"subject\":" + Quote(M.Subject) + ",\"date\":" + Quote(M.Date) + ",\"size\":" + IntToStr(M.Size) +
         ",\"received\":" + Quote(IsoTime(M.Received)) + ",\"dkim\":" + DkimWord(M) +
         ",\"attachments\":" + IntToStr(static_cast<std::int64_t>(M.Attachments.size())) +
         ",\"mailFrom\":" + Quote(M.Envelope.MailFrom) + ",\"recipients\":[" + Rcpt + "]}";
}

// Only AText is lowered here, so AWord must already be lower case. An empty word matches
// everything, which is why an empty query or a bare "from:" lists all messages.
bool ContainsText(const std::string& AText, const std::string& AWord) {
  return AWord.empty() || LowerCase(AText).find(AWord) != std::string::npos;
}

// "from:ann", "to:bob", "subject:report" or a word anywhere in sender, recipients and subject.
bool Matches(const TkrSinkStoredMessage& M, const std::string& AQuery) {
  // Lowering the whole query makes both the prefix and the word independent of case. "From: Ann"
  // becomes "from: ann", and the search word after the prefix is trimmed to "ann".
  std::string Q = LowerCase(Trim(AQuery));
  std::string Rcpt;
  for (const std::string& R : M.Envelope.Recipients) Rcpt += R + " ";
  // Header and envelope addresses are searched together, so a message is found even when the From
  // field and the MAIL FROM address differ. Recipients are treated alike, so one not named in the
  // To field is found too.
  const std::string From = M.From + " " + M.Envelope.MailFrom;
  const std::string To = M.To + " " + Rcpt;
  if (Q.rfind("from:", 0) == 0) return ContainsText(From, Trim(Q.substr(5)));
  if (Q.rfind("to:", 0) == 0) return ContainsText(To, Trim(Q.substr(3)));
  if (Q.rfind("subject:", 0) == 0) return ContainsText(M.Subject, Trim(Q.substr(8)));
  // The query is one piece of text, spaces included, not a list of words. A prefix counts only at
  // its start: "report from:ann" is looked for literally.
  return ContainsText(From, Q) || ContainsText(To, Q) || ContainsText(M.Subject, Q);
}

void SendJson(httplib::Response& ARes, const std::string& AJson, int AStatus = 200) {
  ARes.status = AStatus;
  ARes.set_content(AJson, "application/json; charset=utf-8");
}

void SendError(httplib::Response& ARes, int AStatus, const std::string& AText) {
  SendJson(ARes, "{\"error\":" + Quote(AText) + "}", AStatus);
}

// The first part of that type which is not an attachment; null when there is none.
const TkrSinkPart* FindBody(const TkrSinkMessageInfo& AInfo, const char* AType) {
  // The pointer returned leads into AInfo.Parts, so AInfo must outlive it and its parts must not
  // change meanwhile.
  for (const TkrSinkPart& P : AInfo.Parts) {
    if (!P.Attachment && P.ContentType == AType) return &P;
  }
  return nullptr;
}

// A file name for Content-Disposition: a plain ASCII form and the whole name percent-encoded.
std::string Disposition(const std::string& AName) {
  std::string Plain, Encoded;
  for (const char C : AName) {
    const auto U = static_cast<unsigned char>(C);
    // Quotes, backslashes, CR and LF become an underscore, so a name from a message cannot end the
    // quoted value or the header line. This works byte by byte: "é" in UTF-8 is C3 A9 and gives
    // "__" here and "%C3%A9" in the encoded form. A space stays in the plain form but is encoded
    // as %20.
    Plain += std::isalnum(U) || C == '.' || C == '-' || C == '_' || C == ' ' ? C : '_';
    if (std::isalnum(U) || C == '.' || C == '-' || C == '_')
      Encoded += C;
    else
      Encoded += Format("%%%02X", U);
  }
  if (Plain.empty()) Plain = Encoded = "attachment";
  return "attachment; filename=\"" + Plain + "\"; filename*=UTF-8''" + Encoded;
}

// Streams a byte range of a file; the file is opened for each response and closed with it.
void SendFileRange(httplib::Response& ARes, const std::string& APath, std::int64_t AStart, std::int64_t AEnd,
                   const std::string& AType) {
  // The content provider below keeps a copy of this pointer after the function has returned; the
  // last copy to go closes the file. The deleter also runs when fopen gave null, so it has to test
  // for that.
  std::shared_ptr<std::FILE> File(std::fopen(APath.c_str(), "rb"), [](std::FILE* F) {
    if (F) std::fclose(F);
  });
  if (!File || std::fseek(File.get(), static_cast<long>(AStart), SEEK_SET) != 0) {
    SendError(ARes, 404, "the message file is gone");
    return;
  }
  // The range is half open: AEnd is the first byte not sent, and the difference is announced as
  // the content length.
  ARes.set_content_provider(static_cast<std::size_t>(AEnd - AStart), AType,
                            [File](std::size_t, std::size_t ALength, httplib::DataSink& ASink) {
                              char Buf[64 * 1024];
                              const std::size_t N =
                                  std::fread(Buf, 1, std::min(ALength, sizeof Buf), File.get());
                              // Returning false ends the transfer, both when the client is gone
                              // and when the file gives no more bytes although the announced
                              // length is not reached.
                              return N > 0 && ASink.write(Buf, N);
                            });
}

// The routes let only digits through, but a number can still be too large for 64 bits, and 0 is
// refused because ids start at 1.
bool ParseId(const std::string& AText, std::int64_t& AId) {
  return TryStrToInt64(AText, AId) && AId > 0;
}

}  // namespace

std::string TkrSinkWeb::Json(const std::string& AText) {
  std::string R;
  R.reserve(AText.size() + 8);
  const auto* S = reinterpret_cast<const unsigned char*>(AText.data());
  const std::size_t N = AText.size();
  for (std::size_t I = 0; I < N;) {
    const unsigned char C = S[I];
    if (C < 0x80) {
      if (C == '"' || C == '\\') {
        R += '\\';
        R += static_cast<char>(C);
      } else if (C < 0x20 || C == 0x7F) {
        R += Format("\\u%04X", C);
      } else if (C == '<' || C == '>' || C == '&') {
        // Never markup, even where a reader would put the text into a page unescaped.
        R += Format("\\u%04X", C);
      } else {
        R += static_cast<char>(C);
      }
      ++I;
      continue;
    }
    // A well-formed UTF-8 sequence is kept; anything else becomes U+FFFD.
    std::size_t Len = C >= 0xF0 && C <= 0xF4 ? 4 : C >= 0xE0 ? 3 : C >= 0xC2 && C <= 0xDF ? 2 : 0;
    // Lead bytes above F4 fell into the three-byte case above; no valid sequence starts with them.
    // C0, C1 and stray continuation bytes already have length 0.
    if (C > 0xF4) Len = 0;
    bool Ok = Len > 0 && I + Len <= N;
    // Each following byte must have the form 10xxxxxx. The length was checked first, so a sequence
    // cut off at the end of the text is not read past it.
    for (std::size_t K = 1; Ok && K < Len; ++K) Ok = (S[I + K] & 0xC0) == 0x80;
    if (Ok && Len == 3) {
      // E0 followed by less than A0 would be an overlong form of a shorter sequence, and ED
      // followed by A0 or more would be a UTF-16 surrogate; neither is valid UTF-8.
      Ok = !(C == 0xE0 && S[I + 1] < 0xA0) && !(C == 0xED && S[I + 1] >= 0xA0);
    } else if (Ok && Len == 4) {
      // The same for four bytes: F0 followed by less than 90 is overlong, and F4 followed by 90 or
      // more lies above U+10FFFF.
      Ok = !(C == 0xF0 && S[I + 1] < 0x90) && !(C == 0xF4 && S[I + 1] >= 0x90);
    }
    if (Ok) {
      R.append(AText, I, Len);
      I += Len;
    } else {
      // Only one byte is skipped, so a valid character right after a broken one is not lost. The
      // cut-off sequence E2 82 therefore gives two replacement characters.
      R += "\xEF\xBF\xBD";
      ++I;
    }
  }
  return R;
}

// Both objects are kept by reference and used from the server's threads, so they must outlive this
// one.
TkrSinkWeb::TkrSinkWeb(TkrSinkStore& AStore, TkrSinkRules& ARules) : FStore(AStore), FRules(ARules) {}

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// program, and the handlers use this object.
TkrSinkWeb::~TkrSinkWeb() {
  Stop();
}

// Binds in the caller's thread, so a port in use is reported as an exception here, and only then
// starts the thread that serves. With APort 0 the system picks the port; the return value is the
// one really used.
int TkrSinkWeb::Start(const std::string& AAddress, int APort) {
  FServer = std::make_unique<httplib::Server>();
  // Only SO_REUSEADDR: with the library's default SO_REUSEPORT a second server could share the port.
  FServer->set_socket_options([](socket_t ASocket) {
    int Yes = 1;
    ::setsockopt(ASocket, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
  });
  // A waiting "next" request or an open event stream occupies a worker for as long as it lasts, so
  // the pool has to be larger than short requests alone would need. The server takes ownership of
  // the pool.
  FServer->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The only request body the handlers read is the rule set, so 64 KiB is the limit for that.
  FServer->set_payload_max_length(64 * 1024);
  FServer->set_read_timeout(10, 0);
  Routes();
  const int Port = APort == 0 ? FServer->bind_to_any_port(AAddress)
                              : (FServer->bind_to_port(AAddress, APort) ? APort : -1);
  if (Port <= 0)
    throw EkrException("cannot listen on " + AAddress + ":" + IntToStr(APort) + " for the web page");
  // An IPv6 address needs brackets before the port: "::1" with port 8025 gives "[::1]:8025", as a
  // browser sends it in Host. These names are set before the thread starts because the handlers
  // read them without a lock.
  const std::string Host = AAddress.find(':') != std::string::npos ? "[" + AAddress + "]" : AAddress;
  FHost = Host + ":" + IntToStr(Port);
  FLocalHost = "localhost:" + IntToStr(Port);
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  return Port;
}

void TkrSinkWeb::Stop() {
  // Set before the server is stopped and joined: the waiting handlers look at this flag between
  // short waits, and the join would otherwise last until they end by themselves. A second call, as
  // from the destructor, finds no thread left to join.
  FStopping = true;
  if (FServer) FServer->stop();
  if (FThread.joinable()) FThread.join();
}

void TkrSinkWeb::Routes() {
  httplib::Server& S = *FServer;
  // Sent with every response. nosniff matters for captured content: a raw message sent as
  // text/plain must not be taken for HTML by the browser.
  S.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-store"},
                         {"Cross-Origin-Resource-Policy", "same-origin"}});
  // DNS rebinding: a page of another site that gets its name pointed here still sends its own name.
  S.set_pre_routing_handler([this](const httplib::Request& AReq, httplib::Response& ARes) {
    const std::string Host = AReq.get_header_value("Host");
    if (Host != FHost && Host != FLocalHost) {
      ARes.status = 421;
      ARes.set_content("This server answers only to http://" + FHost + "/\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Changes only from this page (a form of another site cannot send DELETE or PUT, but be sure).
    const std::string Origin = AReq.get_header_value("Origin");
    // A missing Origin is let through, since command line clients send none. A sandboxed document
    // sends the word "null", which matches neither name, so a captured HTML body cannot change
    // anything either.
    if (AReq.method != "GET" && AReq.method != "HEAD" && !Origin.empty() && Origin != "http://" + FHost &&
        Origin != "http://" + FLocalHost) {
      SendError(ARes, 403, "requests that change something come only from this page");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Fills in the strict headers only where a handler set none. set_header adds a field rather than
  // replacing one, and a browser applies all policies it gets, so a second policy would undo the
  // looser framing rule of the HTML body route.
  S.set_post_routing_handler([](const httplib::Request&, httplib::Response& ARes) {
    if (!ARes.has_header("Content-Security-Policy")) ARes.set_header("Content-Security-Policy", KPagePolicy);
    if (!ARes.has_header("X-Frame-Options")) ARes.set_header("X-Frame-Options", "DENY");
  });

  S.Get("/", [](const httplib::Request&, httplib::Response& ARes) {
    ARes.set_content(KSinkWebHtml, "text/html; charset=utf-8");
  });
  S.Get("/app.js", [](const httplib::Request&, httplib::Response& ARes) {
    ARes.set_content(KSinkWebScript, "text/javascript; charset=utf-8");
  });
  S.Get("/app.css", [](const httplib::Request&, httplib::Response& ARes) {
    ARes.set_content(KSinkWebStyle, "text/css; charset=utf-8");
  });

  S.Get("/api/messages", [this](const httplib::Request& AReq, httplib::Response& ARes) {
    const std::string Query = AReq.get_param_value("q");
    std::string Json;
    for (const TkrSinkStoredMessage& M : FStore.List()) {
      if (Matches(M, Query)) Json += (Json.empty() ? "" : ",") + Summary(M);
    }
    SendJson(ARes, "[" + Json + "]");
  });
  S.Delete("/api/messages", [this](const httplib::Request&, httplib::Response& ARes) {
    FStore.Clear();
    SendJson(ARes, "{\"deleted\":\"all\"}");
  });
  // The first message after "after" (default: the newest now), waiting up to "timeout" seconds.
  S.Get("/api/messages/next", [this](const httplib::Request& AReq, httplib::Response& ARes) {
    // Starting from the newest id means waiting for a message yet to come. A client that passes
    // the last id it saw misses none that arrived between two requests; after=0 also finds those
    // already stored.
    std::int64_t After = FStore.LastId();
    int Seconds = 30;
    if (AReq.has_param("after") && !TryStrToInt64(AReq.get_param_value("after"), After))
      return SendError(ARes, 400, "after is a message id");
    if (AReq.has_param("timeout") &&
        (!TryStrToInt(AReq.get_param_value("timeout"), Seconds) || Seconds < 0 || Seconds > 300))
      return SendError(ARes, 400, "timeout is 0 to 300 seconds");
    TkrSinkStoredMessage M;
    // Waits in slices of 500 ms so that FStopping is noticed soon. With timeout=1 there are two
    // slices; with timeout=0 the first wait is 0 ms long, so the store is looked at once and the
    // 408 follows.
    for (int Waited = 0; !FStopping; Waited += 500) {
      if (FStore.WaitForNext(After, std::min(500, Seconds * 1000 - Waited), M))
        return SendJson(ARes, Summary(M));
      if (Waited + 500 >= Seconds * 1000) break;
    }
    SendError(ARes, 408, "no message came within " + IntToStr(Seconds) + " s");
  });
  // The message named by the path's first number, or a 404 sent for it.
  auto Lookup = [this](const httplib::Request& AReq, httplib::Response& ARes, std::int64_t& AId,
                       TkrSinkStoredMessage& AMessage) {
    // AMessage is a filled object of the caller's. A bad number and an unknown id get the same
    // answer, and the caller only has to return when this is false.
    if (ParseId(AReq.matches[1], AId) && FStore.Find(AId, AMessage)) return true;
    SendError(ARes, 404, "no such message");
    return false;
  };
  // The stored message's header and part structure, or a 404 with the reason it cannot be read.
  auto Scan = [](const TkrSinkStoredMessage& AMessage, httplib::Response& ARes, TkrSinkMessageInfo& AInfo) {
    try {
      // The file can have been deleted since the lookup, so a failure here is answered like a
      // missing message.
      AInfo = ScanSinkMessage(AMessage.Path);
      return true;
    } catch (const std::exception& E) {
      SendError(ARes, 404, E.what());
      return false;
    }
  };
  S.Get(R"(/api/messages/(\d+))",
        [this, Lookup, Scan](const httplib::Request& AReq, httplib::Response& ARes) {
          std::int64_t Id = 0;
          TkrSinkStoredMessage M;
          if (!Lookup(AReq, ARes, Id, M)) return;
          TkrSinkMessageInfo Info;
          if (!Scan(M, ARes, Info)) return;
          std::string Json = Summary(M);
          // Takes off the closing brace of the summary so that the members below can be added; the
          // brace comes back after "truncated".
          Json.pop_back();
          std::string Fields;
          for (const auto& F : Info.Fields) {
            std::string Value = Trim(F.second);
            try {
              // A field that cannot be decoded keeps its trimmed raw value, so one bad field does
              // not cost the whole reply. Fields go out as name and value pairs in an array
              // because names such as Received repeat and their order matters.
              Value = TkrMailHeaderFieldList::DecodeHeaderText(Value, "utf-8");
            } catch (const std::exception&) {
            }
            Fields += (Fields.empty() ? "[" : ",[") + Quote(F.first) + "," + Quote(Value) + "]";
          }
          Json += ",\"header\":[" + Fields + "]";
          const TkrSinkEnvelope& E = M.Envelope;
          std::string Rcpt;
          for (const std::string& R : E.Recipients) Rcpt += (Rcpt.empty() ? "" : ",") + Quote(R);
          Json += ",\"envelope\":{\"mailFrom\":" + Quote(E.MailFrom) + ",\"recipients\":[" + Rcpt +
                  "],\"helo\":" + Quote(E.Helo) + ",\"client\":" + Quote(E.ClientAddress) +
                  ",\"tls\":" + (E.Tls ? "true" : "false") + ",\"tlsVersion\":" + Quote(E.TlsVersion) +
                  ",\"user\":" + Quote(E.User) + "}";
          std::string Dkim;
          for (const TkrSinkDkimResult& R : M.Dkim) {
            Dkim += (Dkim.empty() ? "" : ",") + std::string("{\"result\":") + Quote(R.Result) +
                    ",\"domain\":" + Quote(R.Domain) + ",\"selector\":" + Quote(R.Selector) +
                    ",\"reason\":" + Quote(R.Reason) + "}";
          }
          Json += ",\"dkimResults\":[" + Dkim + "]";
          bool Cut = false;
          try {
            if (const TkrSinkPart* Text = FindBody(Info, "text/plain")) {
              // If reading the part throws, nothing has been added to Json yet, so the handler
              // below can still write the "text" member. Without a text part the value is null,
              // which differs from an empty text.
              Json += ",\"text\":" + Quote(SinkPartText(M.Path, *Text, KMaxTextBytes, Cut));
            } else {
              Json += ",\"text\":null";
            }
          } catch (const std::exception& Ex) {
            Json += ",\"text\":" + Quote(std::string("(unreadable: ") + Ex.what() + ")");
          }
          Json += std::string(",\"textTruncated\":") + (Cut ? "true" : "false");
          Json += std::string(",\"html\":") + (FindBody(Info, "text/html") ? "true" : "false");
          std::string Parts;
          for (std::size_t I = 0; I < Info.Parts.size(); ++I) {
            const TkrSinkPart& P = Info.Parts[I];
            // The index is the position in Info.Parts, which the parts route uses to find the part
            // again. encodedSize counts the bytes as stored, before any transfer decoding.
            Parts += (Parts.empty() ? "" : ",") + std::string("{\"index\":") +
                     IntToStr(static_cast<std::int64_t>(I)) + ",\"type\":" + Quote(P.ContentType) +
                     ",\"name\":" + Quote(P.FileName) + ",\"encoding\":" + Quote(P.Encoding) +
                     ",\"encodedSize\":" + IntToStr(P.BodyEnd - P.BodyStart) +
                     ",\"attachment\":" + (P.Attachment ? "true" : "false") + "}";
          }
          Json += ",\"parts\":[" + Parts + "],\"truncated\":" + (Info.Truncated ? "true" : "false") + "}";
          SendJson(ARes, Json);
        });
  S.Delete(R"(/api/messages/(\d+))", [this](const httplib::Request& AReq, httplib::Response& ARes) {
    std::int64_t Id = 0;
    // The store decides whether the id exists, so when two requests delete the same message, the
    // second gets the 404.
    if (!ParseId(AReq.matches[1], Id) || !FStore.Remove(Id)) return SendError(ARes, 404, "no such message");
    SendJson(ARes, "{\"deleted\":" + IntToStr(Id) + "}");
  });
  S.Get(R"(/api/messages/(\d+)/raw)", [Lookup](const httplib::Request& AReq, httplib::Response& ARes) {
    std::int64_t Id = 0;
    TkrSinkStoredMessage M;
    if (!Lookup(AReq, ARes, Id, M)) return;
    std::FILE* F = std::fopen(M.Path.c_str(), "rb");
    if (!F) return SendError(ARes, 404, "the message file is gone");
    // The size is measured on the file itself, because it becomes the announced content length and
    // has to agree with the bytes that can be read.
    std::fseek(F, 0, SEEK_END);
    const long Size = std::ftell(F);
    std::fclose(F);
    if (AReq.has_param("download"))
      ARes.set_header("Content-Disposition", Disposition("message-" + IntToStr(Id) + ".eml"));
    SendFileRange(ARes, M.Path, 0, Size, "text/plain; charset=utf-8");
  });
  S.Get(R"(/api/messages/(\d+)/html)", [Lookup](const httplib::Request& AReq, httplib::Response& ARes) {
    std::int64_t Id = 0;
    TkrSinkStoredMessage M;
    if (!Lookup(AReq, ARes, Id, M)) return;
    try {
      const TkrSinkMessageInfo Info = ScanSinkMessage(M.Path);
      const TkrSinkPart* Html = FindBody(Info, "text/html");
      if (!Html) return SendError(ARes, 404, "the message has no HTML body");
      bool Cut = false;
      const std::string Body = SinkPartText(M.Path, *Html, KMaxHtmlBytes, Cut);
      // Set only after the body was read, so that an error reply gets the page's strict policy
      // instead. Any value of "remote" other than "1" keeps remote images blocked.
      ARes.set_header("Content-Security-Policy",
                      AReq.get_param_value("remote") == "1" ? KBodyPolicyRemote : KBodyPolicy);
      // Without this the post-routing handler would add DENY, and the page could not show the body
      // in its frame.
      ARes.set_header("X-Frame-Options", "SAMEORIGIN");
      ARes.set_content(Body, "text/html; charset=utf-8");
    } catch (const std::exception& E) {
      SendError(ARes, 404, E.what());
    }
  });
  // A part as a download, never shown as its own type in this page's origin.
  S.Get(R"(/api/messages/(\d+)/parts/(\d+))",
        [Lookup, Scan](const httplib::Request& AReq, httplib::Response& ARes) {
          std::int64_t Id = 0, Index = -1;
          TkrSinkStoredMessage M;
          if (!Lookup(AReq, ARes, Id, M)) return;
          TkrSinkMessageInfo Info;
          if (!Scan(M, ARes, Info)) return;
          if (!TryStrToInt64(AReq.matches[2], Index) || Index < 0 ||
              Index >= static_cast<std::int64_t>(Info.Parts.size()))
            return SendError(ARes, 404, "no such part");
          // Copies, because the provider below runs after this handler has returned, when M and
          // Info no longer exist.
          const TkrSinkPart Part = Info.Parts[static_cast<std::size_t>(Index)];
          const std::string Path = M.Path;
          ARes.set_header("Content-Disposition",
                          Disposition(Part.FileName.empty() ? "part-" + IntToStr(Index) : Part.FileName));
          // The decoded size is not known before decoding, so the part is sent in chunks without a
          // content length.
          ARes.set_chunked_content_provider(
              "application/octet-stream", [Path, Part](std::size_t, httplib::DataSink& ASink) {
                bool Written = true;
                try {
                  DecodeSinkPart(Path, Part, [&](const char* AData, std::size_t ASize) {
                    // This callback has no way to stop the decoder, so after a failed write it
                    // remembers the failure and drops the remaining data.
                    if (Written && !ASink.write(AData, ASize)) Written = false;
                  });
                } catch (const std::exception&) {
                  // The status line is already sent, so no 404 is possible any more. Returning
                  // false breaks the connection, and without the final chunk the client can tell
                  // that the download is incomplete.
                  return false;
                }
                if (Written) ASink.done();
                return Written;
              });
        });

  // Live updates: an event whenever the list changed, and a comment now and then to keep it open.
  S.Get("/api/events", [this](const httplib::Request&, httplib::Response& ARes) {
    ARes.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& ASink) {
      // Read before the first event is written: a change made in between makes the first wait
      // return at once and is not missed.
      std::uint64_t Version = FStore.Version();
      // The browser reconnects 2 seconds after a lost connection. The event sent right away covers
      // changes made while it was not connected.
      std::string First =
          "retry: 2000\n\nevent: change\ndata: " + IntToStr(static_cast<std::int64_t>(Version)) + "\n\n";
      if (!ASink.write(First.data(), First.size())) return false;
      int Quiet = 0;
      while (!FStopping) {
        // Waits one second at most so that a stop is noticed. Several changes within one wait
        // become a single event, which carries only the version number, not the messages.
        const std::uint64_t Now = FStore.WaitForChange(Version, 1000);
        std::string Event;
        if (Now != Version) {
          Version = Now;
          Quiet = 0;
          Event = "event: change\ndata: " + IntToStr(static_cast<std::int64_t>(Version)) + "\n\n";
        } else if (++Quiet >= 15) {
          Quiet = 0;
          Event = ": still here\n\n";
        }
        if (!Event.empty() && !ASink.write(Event.data(), Event.size())) return false;
      }
      ASink.done();
      return true;
    });
  });

  S.Get("/api/rules", [this](const httplib::Request&, httplib::Response& ARes) {
    std::string Json;
    for (const TkrSinkRule& R : FRules.Rules()) Json += (Json.empty() ? "" : ",") + Quote(R.Text);
    SendJson(ARes, "{\"rules\":[" + Json + "]}");
  });
  // The whole rule set, one rule per line as on the command line ("fail rcpt:*@bounce.test=550").
  S.Put("/api/rules", [this](const httplib::Request& AReq, httplib::Response& ARes) {
    try {
      // The body is parsed completely before Set is called, so a bad line leaves the rules in
      // force as they were.
      FRules.Set(TkrSinkRules::ParseLines(AReq.body));
    } catch (const std::invalid_argument& E) {
      return SendError(ARes, 400, E.what());
    }
    // The reply is read back from the rule object, so the client sees the rules as they were taken
    // over.
    std::string Json;
    for (const TkrSinkRule& R : FRules.Rules()) Json += (Json.empty() ? "" : ",") + Quote(R.Text);
    SendJson(ARes, "{\"rules\":[" + Json + "]}");
  });
  S.Delete("/api/rules", [this](const httplib::Request&, httplib::Response& ARes) {
    FRules.Set({});
    SendJson(ARes, "{\"rules\":[]}");
  });
}
