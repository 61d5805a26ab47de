// SPDX-License-Identifier: MIT
#include "mime/krMailMessage.h"

#include "platform/krCommon.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// Every occurrence of AFrom in AText (ASCII case ignored) replaced by ATo.
std::string ReplaceTextIgnoreCase(const std::string& AText, const std::string& AFrom,
                                  const std::string& ATo) {
  // An empty search text would match at the same position forever, so the loop below would never
  // end.
  if (AFrom.empty()) return AText;
  const std::string LText = LowerCase(AText);
  const std::string LFrom = LowerCase(AFrom);
  std::string R;
  std::size_t I = 0;
  for (;;) {
    // Positions found in the lowered copy index the original text, so LowerCase must keep the
    // length. The search resumes after the match, so inserted text is not searched again.
    const std::size_t P = LText.find(LFrom, I);
    if (P == std::string::npos) break;
    R.append(AText, I, P - I);
    R += ATo;
    I = P + AFrom.size();
  }
  R.append(AText, I, std::string::npos);
  return R;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

void TkrMailMessage::AddTextBodies(TkrMessageBodies& ABodies, const std::string& AText,
                                   const std::string& AHtml, std::string& AReportedType) {
  // Plain text goes before HTML because readers of multipart/alternative prefer the last version
  // they can show.
  if (!AText.empty()) ABodies.AddText(AText);
  if (!AHtml.empty()) ABodies.AddHtml(AHtml);
  if (!AText.empty() && !AHtml.empty())
    AReportedType = "multipart/alternative";
  else if (!AText.empty())
    AReportedType = "text/plain";
  else if (!AHtml.empty())
    AReportedType = "text/html";
  else
    AReportedType.clear();
}

void TkrMailMessage::AddRelatedPart(TkrMessageBodies& ABodies, const std::string& AText,
                                    const std::string& AHtml, const TkrStringList& AImages,
                                    std::string& ARootType) {
  std::string Html = AHtml;
  for (int I = 0; I < AImages.Count(); ++I) {
    TkrImageBody* Img = ABodies.AddImage(AImages[I]);
    // The HTML must name an image exactly as the list does, apart from case: with "logo.png"
    // listed, src="LOGO.PNG" becomes src="cid:" plus that image's content ID.
    Html = ReplaceTextIgnoreCase(Html, AImages[I], "cid:" + Img->ContentID());
  }
  if (!AText.empty() && !Html.empty()) {
    TkrMultipartBody* Mp = ABodies.AddMultipart();
    std::string Type;
    AddTextBodies(Mp->Bodies(), AText, Html, Type);
    Mp->SetContentType(Type);
    ARootType = Type;
  } else {
    AddTextBodies(ABodies, AText, Html, ARootType);
  }
  // The root of a related part comes first by default, yet it was added last: images a, b and then
  // the HTML become HTML, a, b.
  if (ABodies.Count() > 0) ABodies.Move(ABodies.Count() - 1, 0);
}

void TkrMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml) {
  BuildMessage(AText, AHtml, nullptr, nullptr);
}

void TkrMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml,
                                  const TkrStringList* AImages, const TkrStringList* AAttachments) {
  const TkrStringList NoFiles;
  const TkrStringList& Images = AImages ? *AImages : NoFiles;
  const TkrStringList& Attachments = AAttachments ? *AAttachments : NoFiles;
  BeginUpdate();
  // Ends the update on exceptions too.
  TkrScopeGuard Update([this] { EndUpdate(); });
  {
    Clear();
    std::string Type;
    if (Images.Empty() && Attachments.Empty()) {
      AddTextBodies(*FBodies, AText, AHtml, Type);
      FContentType = Type;
    } else if (Images.Empty()) {
      if (!AText.empty() && !AHtml.empty()) {
        TkrMultipartBody* Mp = FBodies->AddMultipart();
        AddTextBodies(Mp->Bodies(), AText, AHtml, Type);
        Mp->SetContentType("multipart/alternative");
      } else {
        const int Before = FBodies->Count();
        AddTextBodies(*FBodies, AText, AHtml, Type);
        // With attachments but neither text, an empty text body still leads the message.
        if (FBodies->Count() == Before) FBodies->AddText("");
      }
      for (int I = 0; I < Attachments.Count(); ++I) FBodies->AddAttachment(Attachments[I]);
      FContentType = "multipart/mixed";
    } else if (Attachments.Empty()) {
      AddRelatedPart(*FBodies, AText, AHtml, Images, Type);
      // AssignContentType writes this as the "type" parameter of Content-Type.
      FContentSubType = Type;
      FContentType = "multipart/related";
    } else {
      TkrMultipartBody* Mp = FBodies->AddMultipart();
      AddRelatedPart(Mp->Bodies(), AText, AHtml, Images, Type);
      Mp->SetContentSubType(Type);
      Mp->SetContentType("multipart/related");
      for (int I = 0; I < Attachments.Count(); ++I) FBodies->AddAttachment(Attachments[I]);
      FContentType = "multipart/mixed";
    }
  }
}

}  // namespace krinet
