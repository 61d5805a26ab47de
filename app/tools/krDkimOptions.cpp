// SPDX-License-Identifier: MIT
#include "krDkimOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace krinet;

const char* const TkrDkimOptions::Usage =
    "DKIM signing (all three, or none):\n"
    "      --dkim-key FILE       private key (PEM: PKCS #1 or PKCS #8, as openssl or opendkim-genkey\n"
    "                            write it); an ed25519 key signs with ed25519-sha256\n"
    "      --dkim-selector S     selector of the published key record\n"
    "      --dkim-domain D       signing domain\n"
    "      --dkim-canonicalization C  header/body canonicalization (default relaxed/relaxed)\n";

void TkrDkimOptions::Take(int& argc, char** argv) {
  struct {
    const char* Name;
    std::string* Value;
  } const Known[] = {{"--dkim-key", &FKeyFile},
                     {"--dkim-selector", &FSelector},
                     {"--dkim-domain", &FDomain},
                     {"--dkim-canonicalization", &FCanonicalization}};
  // Out is the next slot to keep and never passes I, so only arguments already read are
  // overwritten. From "krsend --dkim-domain x --to y" the loop leaves "krsend --to y" and Out at
  // 3.
  int Out = 1;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    // The "--" itself is kept as well, so that the next parser still sees where the options end.
    if (Arg == "--") {
      while (I < argc) argv[Out++] = argv[I++];
      break;
    }
    // The help text of the other options is printed and the program ends there; this block follows.
    if (Arg == "--help" || Arg == "-h") std::atexit([] { std::fputs(Usage, stdout); });
    bool Taken = false;
    for (const auto& K : Known) {
      const std::size_t N = std::strlen(K.Name);
      // The name must be followed by '=' or by nothing, so "--dkim-keys" does not match
      // "--dkim-key" and stays in argv.
      if (Arg.compare(0, N, K.Name) != 0 || (Arg.size() > N && Arg[N] != '=')) continue;
      if (Arg.size() > N) {
        *K.Value = Arg.substr(N + 1);
      } else {
        if (I + 1 >= argc) throw std::invalid_argument(std::string("option ") + K.Name + " needs a value");
        *K.Value = argv[++I];
      }
      // An empty field stands for an option that was not given, so "--dkim-key=" is refused here
      // instead of passing as absent.
      if (K.Value->empty()) throw std::invalid_argument(std::string("option ") + K.Name + " needs a value");
      Taken = true;
      break;
    }
    if (!Taken) argv[Out++] = argv[I];
  }
  argc = Out;
  argv[argc] = nullptr;
  const int Given = !FKeyFile.empty() + !FSelector.empty() + !FDomain.empty();
  if (Given != 0 && Given != 3)
    throw std::invalid_argument("--dkim-key, --dkim-selector and --dkim-domain go together");
}

void TkrDkimOptions::Apply(TkrMailMessage& AMessage) {
  if (!Enabled()) return;
  FSigner = std::make_unique<TkrDkim>();
  // The default fields only: Message-ID is added by the SMTP session after signing, and a signed
  // field that appears later breaks the signature.
  Configure(*FSigner);
  AMessage.SetDkim(FSigner.get());
}

void TkrDkimOptions::Configure(TkrDkim& ASigner) const {
  ASigner.SetDomain(FDomain);
  ASigner.SetSelector(FSelector);
  ASigner.SetCanonicalization(FCanonicalization);
  ASigner.LoadKeyFromFile(FKeyFile);
}

TkrDkimOptions& KrDkimOptions() {
  static TkrDkimOptions Options;
  return Options;
}
