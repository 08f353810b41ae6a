// ctest-labels: asan
// Media input routing: extraction of the one media item of a chat request, the refusal
// of parts that cannot be used, the routing rules over fake model kinds, and the CPU
// vision path on a generated tiny hybrid model with fake vision steps. Every path gives
// back its model reference and admission slot.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "api/base64.h"
#include "fsx.h"
#include "media/video.h"
#include "runtime/embed_fixture.h"
#include "runtime/nemotron_parse_fixture.h"
#include "runtime/prompts/qwen38_template.h"
#include "support/net_seam.h"

namespace {

using embfix::EnvSet;
using embfix::Rig;
using runtime::ErrMsg;
using runtime::Media;

// The encoder writes into a local arena that ends with this call, so its text is copied into an
// owning string before returning. For example, b64("PNG1") gives "UE5HMQ==": four bytes make one
// full group of three and one padded group.
std::string b64(std::string_view bytes) {
  std::pmr::monotonic_buffer_resource arena;
  auto s = api::base64::encode(arena, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return std::string(*s);
}

// The URL is pasted into the JSON as it is, with no escaping, so it must hold no quote or
// backslash. The result is one content part, ready to be joined with others by commas for chat().
std::string imagePart(std::string_view url) {
  return R"({"type":"image_url","image_url":{"url":")" + std::string(url) + R"("}})";
}
// Takes the inside of a content array: one part or several joined by commas. It makes a single
// user message, which is why the paths in the refusals of such bodies start with
// messages[0].content[n], n being the place of the part in the argument.
std::string chat(std::string_view parts) {
  return R"({"messages":[{"role":"user","content":[)" + std::string(parts) + "]}]}";
}
// The payload is four letters and not a real picture. That is enough because extraction hands on
// the decoded bytes without looking into them, and the fake vision steps accept them too. A test
// that needs true image data uses npfix::pngDataUrl instead.
const std::string kPng = "data:image/png;base64," + b64("PNG1");

// r has three outcomes: an error for a refused part, a success holding nothing for a body without
// media, and a success holding the leading item. msg is read as the refusal text in the first
// case.
struct Extracted {
  Result<std::optional<Media>> r;
  std::string msg;
};

// Parsing and extraction both allocate from the rig's arena, so the returned media may be used
// after this call for as long as the rig lives. The body must be valid JSON: the function returns
// a value, so a fatal ASSERT is not possible here, and *v is read right after the check.
Extracted extract(Rig& rig, std::string_view body) {
  ErrMsg e;
  auto v = api::jsonutil::parse(rig.arena, body);
  EXPECT_TRUE(v) << body;
  auto r = rig.eng->extractMedia(rig.arena, *v, e);
  return {r, e.msg};
}

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Every item in the order sent, the first one leading; a "video" list beats an image in
// the same part; a plain "video" string falls through to the part's image; parts that
// cannot be used are refused by path; text-only bodies have no media.
TEST(ExtractMedia, Table) {
  Rig rig;
  testsupport::NetSeamRig net;  // no name resolves: remote references give nothing
  // This clip carries no "format" member, which is accepted. The rows further down show that a
  // format, once given, has to be the string "wav".
  const std::string audio = R"({"type":"input_audio","input_audio":{"data":")" + b64("WAVE") + R"("}})";
  // An empty kind is used both for a body without media and for a refused one; refusal tells them
  // apart. A row with a refusal is judged by its words alone, so its payload and items are not
  // looked at.
  struct Case {
    std::string name;
    std::string body;
    std::optional<Media::Kind> kind;  // none: no media
    std::string payload;              // bytes, or frames joined by "|"
    std::string refusal;              // non-empty: Failed with these words
    std::string items = "";           // non-empty: every item as kind:payload@part, in order
  };
  // A second picture with other bytes, so that a swapped order or a picture taken twice shows up
  // in the items column. With kPng in both places the two would look the same.
  const std::string kPng2 = "data:image/png;base64," + b64("PNG2");
  // The columns are name, body, kind, payload, refusal and items. In "video list beats image_url"
  // the list holds a plain URL string and an object with an image_url; both are read as frames,
  // giving "PNG1|F2", and the picture beside the list is dropped. In "7-character audio",
  // "QUJDRA=" is one sign short of a full group of four, so it is refused and not read as "ABCD".
  const std::vector<Case> cases = {
      {"image then audio", chat(imagePart(kPng) + "," + audio), Media::Kind::image, "PNG1", "",
       "image:PNG1@messages[0].content[0].image_url audio:WAVE@messages[0].content[1].input_audio"},
      {"audio then image", chat(audio + "," + imagePart(kPng)), Media::Kind::audio, "WAVE", "",
       "audio:WAVE@messages[0].content[0].input_audio image:PNG1@messages[0].content[1].image_url"},
      {"a picture in each of two messages",
       R"({"messages":[{"role":"user","content":[)" + imagePart(kPng) + R"(]},{"role":"assistant","content":"ok"},)"
       R"({"role":"user","content":[{"type":"text","text":"and"},)" + imagePart(kPng2) + "]}]}",
       Media::Kind::image, "PNG1", "",
       "image:PNG1@messages[0].content[0].image_url image:PNG2@messages[2].content[1].image_url"},
      {"frames, a video file and a picture",
       chat(R"({"video":[")" + kPng + R"("]},{"video_url":{"url":"data:video/mp4;base64,)" + b64("MP4!") + R"("}},)" +
            imagePart(kPng2)),
       Media::Kind::video_frames, "PNG1", "",
       "frames:PNG1@messages[0].content[0].video video_file:MP4!@messages[0].content[1].video_url.url "
       "image:PNG2@messages[0].content[2].image_url"},
      {"video list beats image_url",
       chat(R"({"video":[")" + kPng + R"(",{"image_url":{"url":"data:,;base64,)" + b64("F2") + R"("}}],"image_url":{"url":")" +
            kPng + R"("}})"),
       Media::Kind::video_frames, "PNG1|F2", ""},
      {"video_url data URL", chat(R"({"video_url":{"url":"data:video/mp4;base64,)" + b64("MP4!") + R"("}})"),
       Media::Kind::video_file, "MP4!", ""},
      {"plain video string falls through", chat(R"({"video":"clip.mp4","image_url":{"url":")" + kPng + R"("}})"),
       Media::Kind::image, "PNG1", ""},
      {"text only", chat(R"({"type":"text","text":"hi"})"), std::nullopt, "", ""},
      {"no messages", R"({"prompt":"x"})", std::nullopt, "", ""},
      {"string content", R"({"messages":[{"role":"user","content":"data:image/png;base64,AAAA"}]})", std::nullopt, "",
       ""},
      {"empty audio is zero bytes", chat(R"({"input_audio":{"data":""}})"), Media::Kind::audio, "", ""},
      {"second message", R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":["x",)" +
                              imagePart(kPng) + "]}]}",
       Media::Kind::image, "PNG1", ""},
      // Refusals, each naming the part.
      {"7-character audio", chat(R"({"input_audio":{"data":"QUJDRA="}})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].input_audio.data is not valid base64"},
      {"audio without data", chat(R"({"input_audio":{"format":"wav"}})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].input_audio needs a string 'data'"},
      {"unresolvable image", chat(R"({"type":"text","text":"x"},)" + imagePart("file:///etc/passwd")), std::nullopt, "",
       "invalid_request: messages[0].content[1].image_url.url could not be resolved to image bytes"},
      {"image_url as a string", chat(R"({"image_url":"data:image/png;base64,AAAA"})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].image_url needs a string 'url'"},
      {"remote image that gives nothing", chat(imagePart("https://example.com/a.png")), std::nullopt, "",
       "invalid_request: messages[0].content[0].image_url.url could not be resolved to image bytes"},
      {"remote image with user information", chat(imagePart("http://a@127.0.0.1/a.png")), std::nullopt, "",
       "invalid_request: messages[0].content[0].image_url.url carries user information (user@host), which is never "
       "sent"},
      {"remote frame with user information", chat(R"({"video":[")" + kPng + R"(","HTTPS://u:p@example.com/f.png"]})"),
       std::nullopt, "",
       "invalid_request: messages[0].content[0].video[1] carries user information (user@host), which is never sent"},
      {"bad base64 in a data URL", chat(imagePart("data:image/png;base64,AA-A")), std::nullopt, "",
       "invalid_request: messages[0].content[0].image_url.url could not be resolved to image bytes"},
      {"undecodable video", chat(R"({"video":"data:video/mp4;base64,abc"})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].video is not a decodable base64 data URL"},
      {"unusable frame", chat(R"({"video":[")" + kPng + R"(","nope"]})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].video[1] could not be resolved to image bytes"},
      {"frame of another shape", chat(R"({"video":[7]})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].video[0] is neither an image reference nor an image_url object"},
      // A video that is not a data:video/ URL, with nothing else in its part to use.
      {"video_url over http", chat(R"({"type":"video_url","video_url":{"url":"http://example.com/v.mp4"}})"),
       std::nullopt, "",
       "invalid_request: messages[0].content[0].video_url.url is neither a base64 data:video/ URL nor a list of "
       "frames"},
      {"video_url of another type",
       chat(R"({"type":"text","text":"x"},{"video_url":{"url":"data:application/octet-stream;base64,)" + b64("MP4!") +
            R"("}})"),
       std::nullopt, "",
       "invalid_request: messages[0].content[1].video_url.url is neither a base64 data:video/ URL nor a list of "
       "frames"},
      {"plain video string alone", chat(R"({"video":"clip.mp4"})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].video is neither a base64 data:video/ URL nor a list of frames"},
      {"video_url without a url", chat(R"({"video_url":{"href":"x"}})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].video_url needs a string 'url'"},
      // Parts by their type: an "image" part is a picture as an image_url part is; a type
      // the server does not read is refused with the types it does; audio is WAV only.
      {"image part", chat(R"({"type":"text","text":"x"},{"type":"image","image":")" + kPng + R"("})"),
       Media::Kind::image, "PNG1", "", "image:PNG1@messages[0].content[1].image"},
      {"typed video_url frame list", chat(R"({"type":"video_url","video_url":{"url":[")" + kPng + R"("]}})"),
       Media::Kind::video_frames, "PNG1", ""},
      {"bare image part", chat(R"({"type":"image"})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].image needs to be a string: a data: URL or an http(s) URL"},
      {"image_url part without its object", chat(R"({"type":"image_url","url":")" + kPng + R"("})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].image_url needs a string 'url'"},
      {"input_file part", chat(R"({"type":"text","text":"x"},{"type":"input_file","file_data":"QUJD"})"),
       std::nullopt, "",
       "invalid_request: messages[0].content[1] has type \"input_file\", which is not read; content parts may be "
       "text, image_url, image, input_audio, video and video_url (media only for a model with a media road that "
       "takes them)"},
      {"file part", chat(R"({"type":"file","file":{"file_data":"QUJD"}})"), std::nullopt, "",
       "invalid_request: messages[0].content[0] has type \"file\", which is not read; content parts may be text, "
       "image_url, image, input_audio, video and video_url (media only for a model with a media road that takes "
       "them)"},
      {"audio_url part", chat(R"({"type":"audio_url","audio_url":{"url":"https://example.com/a.wav"}})"),
       std::nullopt, "",
       "invalid_request: messages[0].content[0] has type \"audio_url\", which is not read; content parts may be "
       "text, image_url, image, input_audio, video and video_url (media only for a model with a media road that "
       "takes them)"},
      {"audio part", chat(R"({"type":"audio","audio":"QUJD"})"), std::nullopt, "",
       "invalid_request: messages[0].content[0] has type \"audio\", which is not read; content parts may be text, "
       "image_url, image, input_audio, video and video_url (media only for a model with a media road that takes "
       "them)"},
      {"type that is not a string", chat(R"({"type":5,"text":"x"})"), std::nullopt, "",
       "invalid_request: messages[0].content[0] has a 'type' that is not a string; content parts may be text, "
       "image_url, image, input_audio, video and video_url (media only for a model with a media road that takes "
       "them)"},
      {"mp3 audio", chat(R"({"type":"input_audio","input_audio":{"data":")" + b64("WAVE") + R"(","format":"mp3"}})"),
       std::nullopt, "",
       "invalid_request: messages[0].content[0].input_audio.format is \"mp3\", but only \"wav\" audio is read: "
       "send the clip as WAV"},
      {"audio format that is not a string",
       chat(R"({"type":"input_audio","input_audio":{"data":")" + b64("WAVE") + R"(","format":1}})"), std::nullopt, "",
       "invalid_request: messages[0].content[0].input_audio.format is not a string, but only \"wav\" audio is "
       "read: send the clip as WAV"},
      {"wav audio", chat(R"({"type":"input_audio","input_audio":{"data":")" + b64("WAVE") + R"(","format":"wav"}})"),
       Media::Kind::audio, "WAVE", ""},
      {"seventeen frames, counted before any is looked at",
       chat(R"({"video_url":{"url":[)" + [] {
         // The list opens with 7, which alone would be refused as video_url.url[0] for its shape,
         // and goes on with 16 remote references, 17 entries in all. The expected refusal speaks
         // of the count, so the count has to come before the shape check and before any fetch.
         std::string list = "7";
         for (int k = 0; k < 16; ++k) list += R"(,"https://example.com/f.png")";
         return list;
       }() + "]}}"),
       std::nullopt, "", "invalid_request: messages[0].content[0].video_url.url has more than 16 frames"},
  };
  // The ASSERT checks leave the whole test, not just the row, so after such a failure the rows
  // below it are not run. The EXPECT checks let the loop go on.
  for (const Case& c : cases) {
    Extracted x = extract(rig, c.body);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(x.r) << c.name;
      EXPECT_EQ(x.r.error(), Err::Failed) << c.name;
      EXPECT_EQ(x.msg, c.refusal) << c.name;
      // A refused row holds no media, so the checks below, which read the item, must not be
      // reached.
      continue;
    }
    ASSERT_TRUE(x.r) << c.name << ": " << x.msg;
    // Compares presence before anything is unwrapped. A row without a kind ends at the next line,
    // and for the others **x.r is then known to be valid: the first star opens the Result, the
    // second the optional.
    ASSERT_EQ(x.r->has_value(), c.kind.has_value()) << c.name;
    if (!c.kind) continue;
    const Media& m = **x.r;
    EXPECT_EQ(m.kind, *c.kind) << c.name;
    // The item keeps its data in one of two places: a frame list in frames, one span for each
    // picture, and the other kinds in bytes. Reading the wrong one would compare an empty value.
    if (m.kind == Media::Kind::video_frames) {
      std::string joined;
      for (auto f : m.frames) joined += (joined.empty() ? "" : "|") + text(f);
      EXPECT_EQ(joined, c.payload) << c.name;
    } else {
      EXPECT_EQ(text(m.bytes), c.payload) << c.name;
    }
    if (!c.items.empty()) {
      // Writes one item as kind:payload@part, for example
      // "audio:WAVE@messages[0].content[1].input_audio". The part path is the same text that
      // refusals use to name an item, so this also pins the paths later code reports.
      auto describe = [](const Media& item) {
        // Indexed by the number of the enum value, so the order of these words has to follow
        // Media::Kind: image, video_frames, video_file, audio. A new or moved kind needs the same
        // change here, or the names come out wrong or the index runs past the end.
        static const char* kinds[] = {"image", "frames", "video_file", "audio"};
        std::string payload;
        if (item.kind == Media::Kind::video_frames) {
          for (auto f : item.frames) payload += (payload.empty() ? "" : "|") + text(f);
        } else {
          payload = text(item.bytes);
        }
        return std::string(kinds[static_cast<int>(item.kind)]) + ":" + payload + "@" + item.part;
      };
      std::string all = describe(m);
      // The further items hang on the leading one as a flat list in the order sent. None of them
      // may carry a list of its own, or code that walks just this one level would miss items.
      for (const Media& more : m.more) {
        EXPECT_TRUE(more.more.empty()) << c.name;
        all += " " + describe(more);
      }
      EXPECT_EQ(all, c.items) << c.name;
    }
  }
  EXPECT_TRUE(rig.eng->loadedModelIds()->empty()) << "extraction touches no model";
  EXPECT_TRUE(net.connects().empty());
}

// The prompt and the media agree: for every way of writing a picture or video part, the
// Qwen38 rendering holds one pad for each picture or video item the route extracts.
TEST(ExtractMedia, PromptPadsMatchTheItems) {
  Rig rig;
  const std::string mp4 = "data:video/mp4;base64," + b64("MP4!");
  // The forms differ in whether the part has a type, in the key that holds the reference, and in
  // whether a video is a list or a file. The two parts that hold both a video and an image_url
  // must give one item each: a video for the list, a picture for the plain string "clip.mp4".
  // Audio and text give no pad of either sort.
  const std::string parts[] = {
      imagePart(kPng),
      R"({"image_url":{"url":")" + kPng + R"("}})",
      R"({"type":"image","image":")" + kPng + R"("})",
      R"({"image":")" + kPng + R"("})",
      R"({"type":"video","video":[")" + kPng + R"("]})",
      R"({"type":"video_url","video_url":{"url":[")" + kPng + R"("]}})",
      R"({"video_url":{"url":[")" + kPng + R"("]}})",
      R"({"type":"video_url","video_url":{"url":")" + mp4 + R"("}})",
      R"({"video":[")" + kPng + R"("],"image_url":{"url":")" + kPng + R"("}})",
      R"({"video":"clip.mp4","image_url":{"url":")" + kPng + R"("}})",
      R"({"type":"input_audio","input_audio":{"data":")" + b64("WAVE") + R"("}})",
      R"({"type":"text","text":"x"})",
  };
  // Counts the places where the wanted text starts, moving on by one character after each find. A
  // pad marker cannot overlap itself, so this equals the number of pads.
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    // A text part goes first, so the part under test is the second in its message and the item
    // cannot be found by looking at the first part alone.
    const std::string body = chat(R"({"type":"text","text":"see"},)" + part);
    Extracted x = extract(rig, body);
    ASSERT_TRUE(x.r) << x.msg;
    std::size_t pictures = 0, videos = 0;
    if (*x.r) {
      // Puts the leading item and those in its more list into one row, so both counts see them
      // alike. The pointers refer into x, which lives until the end of this pass of the loop.
      std::vector<const Media*> all{&**x.r};
      for (const Media& m : (*x.r)->more) all.push_back(&m);
      for (const Media* m : all) {
        pictures += m->kind == Media::Kind::image ? 1 : 0;
        // A video counts once as an item however many frames it has, because the prompt holds one
        // video pad for the whole list and not one for each frame.
        videos += m->kind == Media::Kind::video_frames || m->kind == Media::Kind::video_file ? 1 : 0;
      }
    }
    // The body is parsed a second time because extract() keeps its parsed value to itself.
    // Rendering and extraction thus start from the same bytes but share no result, which makes
    // their agreement worth checking.
    auto v = api::jsonutil::parse(rig.arena, body);
    ASSERT_TRUE(v);
    auto text = runtime::renderQwen38Text(rig.arena, api::jsonutil::get(*v, "messages")->items(), {}, false,
                                          runtime::Q38Effort::xhigh);
    EXPECT_EQ(count(text.text, "<|image_pad|>"), pictures);
    EXPECT_EQ(count(text.text, "<|video_pad|>"), videos);
  }
}

// Data URLs and the remote-fetch switch.
TEST(ExtractMedia, ReferencesAndFetchSwitch) {
  Rig rig;
  std::pmr::monotonic_buffer_resource arena;
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // the text was a usable data URL. An unusable URL is a success holding nothing, so both layers
  // are tested. The media type may be left out, as it is here.
  auto ok = runtime::RealEngine::decodeDataUrl(arena, "data:;base64," + b64("abc"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(text(**ok), "abc");
  auto caps = runtime::RealEngine::decodeDataUrl(arena, "DATA:image/png;base64," + b64("abc"));
  ASSERT_TRUE(caps);
  EXPECT_FALSE(*caps);
  // An empty payload is a value of zero bytes and not a missing one. Callers have to test the
  // optional, not the length, to tell this from a refused URL.
  auto empty = runtime::RealEngine::decodeDataUrl(arena, "data:x;base64,");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  // Three ways to fail: three signs where a group needs four, a line break inside the payload, and
  // a URL without the ";base64" mark. None of them is an error of the call, so the outer result
  // stays a success.
  for (const char* bad : {"data:x;base64,YWJ", "data:x;base64,YW\nJj", "data:x,YWJj"}) {
    auto r = runtime::RealEngine::decodeDataUrl(arena, bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
  }

  // Whole references: bytes or none, and never a connection for a data URL.
  testsupport::NetSeamRig net;
  struct Ref {
    const char* ref;
    std::optional<std::string> bytes;
  };
  // The payload must be plain base64 in full groups. The URL alphabet with - and _, padding before
  // the end, percent escapes and a leading space are all turned down, while "YWJjZA==" and
  // "YWJjZGU=" show one and two bytes left over after the first group. A file: reference gives
  // nothing.
  const Ref refs[] = {
      {"data:;base64,YWJj", "abc"},
      {"data:image/png;base64,YW-j", std::nullopt},
      {"data:image/png;base64,YW_j", std::nullopt},
      {"data:image/png;base64,YQ==YWJj", std::nullopt},
      {"data:image/png;base64,YWJjZA==", "abcd"},
      {"data:image/png;base64,YWJjZGU=", "abcde"},
      {"data:image/png;base64,YW%3", std::nullopt},
      {"data:image/png;base64, YWJ", std::nullopt},
      {"DATA:image/png;base64,YWJj", std::nullopt},
      {"data:image/png;base64,", ""},
      {"data:image/png,YWJj", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const Ref& r : refs) {
    auto got = rig.eng->resolveImageRef(arena, r.ref);
    // A reference that cannot be used is a success without bytes. It is extractMedia that turns
    // this into a refusal, because it knows the path of the part to name.
    ASSERT_TRUE(got) << r.ref;
    ASSERT_EQ(got->has_value(), r.bytes.has_value()) << r.ref;
    if (r.bytes) {
      EXPECT_EQ(text(**got), *r.bytes) << r.ref;
    }
    // Checked after each row so that a failure names the reference at fault. Lookups are tested
    // beside connections because a name lookup alone would already send something out.
    EXPECT_TRUE(net.connects().empty()) << r.ref;
    EXPECT_TRUE(net.resolves().empty()) << r.ref;
  }

  int fetches = 0;
  // Takes the place of the real download and counts its calls. The two bytes come from the arena
  // handed in, since the returned span must stay valid after this function has ended; a local
  // buffer would not.
  rig.eng->mediaSteps().vision.fetch_remote = [&](runtime::Arena& a, std::string_view)
      -> Result<std::optional<std::span<const std::uint8_t>>> {
    ++fetches;
    auto* p = static_cast<std::uint8_t*>(a.allocate(2, 1));
    p[0] = 'O';
    p[1] = 'K';
    return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(p, 2));
  };
  // fetched stands for two things checked together: that the fetch step was called once, and that
  // the reference then gave bytes. A nullptr for env means that the variable is unset.
  struct Row {
    const char* env;
    const char* url;
    bool fetched;
  };
  // The switch is on unless its value is "0", "off" or "false" in any mix of cases, as far as
  // these rows go: unset, empty, "no" and "00" all leave it on. The ftp row has the switch on and
  // still fetches nothing, so the scheme is judged apart from the switch.
  const Row rows[] = {
      {nullptr, "HTTP://x/a.png", true}, {"no", "https://x/a.png", true}, {"", "https://x", true},
      {"00", "https://x", true},         {"0", "https://x", false},       {"OFF", "https://x", false},
      {"fAlSe", "https://x", false},     {nullptr, "ftp://x", false},
  };
  for (const Row& r : rows) {
    EnvSet sw("ORV_FETCH_MEDIA", r.env);
    // The counter runs on through the rows, so each row looks at the growth since this point: 1
    // for a fetch, 0 for none.
    const int before = fetches;
    auto got = rig.eng->resolveImageRef(arena, r.url);
    ASSERT_TRUE(got);
    EXPECT_EQ(fetches - before, r.fetched ? 1 : 0) << (r.env ? r.env : "<unset>") << " " << r.url;
    EXPECT_EQ(got->has_value(), r.fetched);
  }
}

// ---- routing ------------------------------------------------------------------------------------

// Which run answered, and what it saw.
struct Calls {
  std::vector<std::string> runs;
  // Admission count at the moment a run was called, written by the runs that come from make(). The
  // sidecar does not write it, so a row answered by the sidecar alone finds the starting 0 here.
  std::size_t gate_seen = 0;
  // Makes the sidecar return a success without an answer. That means "not mine" and lets routing
  // go on to the next rule, unlike an error.
  bool sidecar_declines = false;
  bool g4_audio = false;
};

// Replaces each model run with one that records its name and answers with it, so the text of the
// result tells who answered. The functions hold calls by reference, so it must stay alive for as
// long as the engine is asked to run.
void installRuns(Rig& rig, Calls& calls) {
  auto& r = rig.eng->mediaSteps().runs;
  auto make = [&calls](std::string name) {
    // The name is captured by copy because the parameter of make() is gone by the time the run is
    // called; calls is captured by reference because the test reads it afterwards.
    return [&calls, name](runtime::RealEngine& eng, runtime::Arena&, const runtime::GenRequest&,
                          runtime::LoadedModel&, const Media&, const runtime::StreamSink*,
                          ErrMsg&) -> Result<runtime::GenResult> {
      calls.runs.push_back(name);
      calls.gate_seen = eng.gateCount();
      runtime::GenResult g;
      g.text = name;
      return g;
    };
  };
  r.nemotron_parse = make("parser");
  r.nemotron_vision = make("nemotron-vl");
  r.gemma4 = make("gemma4");
  r.adapter_vision = make("add-on");
  r.asr_sidecar = [&calls](runtime::RealEngine&, runtime::Arena&, const runtime::GenRequest&, runtime::LoadedModel&,
                           std::span<const std::uint8_t>, const runtime::StreamSink*,
                           ErrMsg&) -> Result<std::optional<runtime::GenResult>> {
    // Recorded before the decision to decline, so a declined call still shows. That is how a row
    // can expect {"sidecar", "gemma4"}: asked first, then passed on.
    calls.runs.push_back("sidecar");
    if (calls.sidecar_declines) return std::optional<runtime::GenResult>();
    runtime::GenResult g;
    g.text = "sidecar";
    return std::optional<runtime::GenResult>(g);
  };
  // This is a question about the model and not a run, so it leaves no trace in runs. A true answer
  // lets gemma4 take audio without the sidecar being asked.
  r.gemma4_audio = [&calls](runtime::RealEngine&, runtime::LoadedModel&, ErrMsg&) { return calls.g4_audio; };
}

// The rule table over fake model kinds: the first rule that applies answers, and only
// the add-on run holds an admission slot.
TEST(MediaRoute, RuleTable) {
  // Its address serves as a pointer that is not null, since routing picks a kind by which pointers
  // of the model are set. Nothing may follow these pointers to a real object, which holds because
  // the runs are replaced. It is static so that the lambdas can name it without a capture.
  static int dummy;
  using Bind = std::function<void(runtime::LoadedModel&)>;
  // Sets the vision pointer nmt as well as the parser's decoder, so the vision rule would match
  // too. The row "parser first" then really tests the order of the two rules.
  const Bind parser = [](runtime::LoadedModel& lm) {
    lm.nparse_dec = reinterpret_cast<engine::nemotron_parse::Decoder*>(&dummy);
    lm.nmt = reinterpret_cast<engine::nemotron::Model*>(&dummy);
  };
  const Bind vl = [](runtime::LoadedModel& lm) { lm.nmt = reinterpret_cast<engine::nemotron::Model*>(&dummy); };
  const Bind g4 = [](runtime::LoadedModel& lm) { lm.g4 = reinterpret_cast<engine::gemma4_dense::Gemma4Model*>(&dummy); };
  const Bind addon = [](runtime::LoadedModel& lm) {
    lm.gpu_model = reinterpret_cast<backend::gpu_loader::Model>(&dummy);
  };
  const std::string image = chat(imagePart(kPng));
  const std::string audio = chat(R"({"input_audio":{"data":")" + b64("WAVE") + R"("}})");
  const std::string frames = chat(R"({"video":[")" + kPng + R"("]})");
  const std::string file = chat(R"({"video":"data:video/mp4;base64,)" + b64("MP4!") + R"("})");
  const std::string two_images = chat(imagePart(kPng) + "," + imagePart(kPng));
  const std::string image_audio = chat(imagePart(kPng) + R"(,{"input_audio":{"data":")" + b64("WAVE") + R"("}})");
  // A {} in the template column gives the enumerator with the value zero; the default chatml
  // applies where the member is left out altogether. The rows are filled by position, so a new
  // member in the middle shifts the rest.
  struct Case {
    std::string name;
    Bind bind;
    runtime::ChatTemplate tmpl = runtime::ChatTemplate::chatml;
    std::string body;
    const char* sidecar = nullptr;  // ORV_ASR_SIDECAR
    const char* tower = nullptr;    // ORV_G4_TOWER_MEDIA
    bool declines = false;
    bool g4_audio = false;
    // Where no refusal is expected this must not be empty: its last entry is the run that
    // answered, and the text of the result is compared with it. Entries before the last are runs
    // that declined.
    std::vector<std::string> runs;  // the runs called, in order
    std::string refusal;            // else: Failed/Unavailable words
    std::size_t gate = 0;           // admission count the run saw
  };
  // To trace one row, "add-on audio, sidecar declines": the item is audio and the switch is "1",
  // so the sidecar is called and returns nothing; the add-on rule comes next and runs with one
  // slot held, giving {"sidecar", "add-on"} and gate 1. With gemma4_e, ORV_G4_TOWER_MEDIA "0"
  // blocks pictures but not audio, and with the gemma4 template it blocks neither.
  const std::vector<Case> cases = {
      {"parser first", parser, {}, image, "1", nullptr, false, false, {"parser"}, "", 0},
      {"nemotron vision", vl, {}, image, "1", nullptr, false, false, {"nemotron-vl"}, "", 0},
      {"nemotron audio to the sidecar", vl, {}, audio, "1", nullptr, false, false, {"sidecar"}, "", 0},
      {"nemotron audio, sidecar declines", vl, {}, audio, "1", nullptr, true, false, {"sidecar", "nemotron-vl"}, "", 0},
      {"nemotron audio, sidecar off", vl, {}, audio, "0", nullptr, false, false, {"nemotron-vl"}, "", 0},
      // A model marked as the add-on's without the add-on's interface cannot hear.
      {"sidecar for audio", addon, {}, audio, "1", nullptr, false, false, {"sidecar"}, "", 0},
      {"add-on audio, sidecar declines", addon, {}, audio, "1", nullptr, true, false, {"sidecar", "add-on"}, "", 1},
      {"sidecar on, gemma4 without audio", g4, {}, audio, "1", nullptr, false, false, {"sidecar"}, "", 0},
      {"sidecar declines", g4, {}, audio, "1", nullptr, true, false, {"sidecar", "gemma4"}, "", 0},
      {"sidecar 10 counts as on", g4, {}, audio, "10", nullptr, true, false, {"sidecar", "gemma4"}, "", 0},
      {"sidecar off", g4, {}, audio, "0", nullptr, false, false, {"gemma4"}, "", 0},
      {"gemma4 takes audio itself", g4, {}, audio, "1", nullptr, false, true, {"gemma4"}, "", 0},
      {"gemma4 image", g4, runtime::ChatTemplate::gemma4, image, nullptr, "0", false, false, {"gemma4"}, "", 0},
      {"gemma4-e image, towers on", g4, runtime::ChatTemplate::gemma4_e, frames, nullptr, "1", false, false,
       {"gemma4"}, "", 0},
      {"gemma4-e image, towers off", g4, runtime::ChatTemplate::gemma4_e, image, nullptr, "0", false, false, {},
       "invalid_request: model 'm' does not support this media input yet", 0},
      {"gemma4-e audio, towers off", g4, runtime::ChatTemplate::gemma4_e, audio, nullptr, "0", false, false,
       {"gemma4"}, "", 0},
      {"gemma4 video file", g4, runtime::ChatTemplate::gemma4, file, nullptr, nullptr, false, false, {},
       "invalid_request: model 'm' does not support this media input yet", 0},
      {"add-on model", addon, {}, image, nullptr, nullptr, false, false, {"add-on"}, "", 1},
      // Several items: the runs of one item refuse the second by its part; audio anywhere
      // goes to the sidecar first; the Gemma4 and add-on runs take them all.
      {"nemotron vision, two pictures", vl, {}, two_images, nullptr, nullptr, false, false, {},
       "invalid_request: messages[0].content[1].image_url cannot be used: model 'm' takes one picture, video or "
       "audio clip per request", 0},
      {"parser, a picture then audio", parser, {}, image_audio, "1", nullptr, false, false, {},
       "invalid_request: messages[0].content[1].input_audio cannot be used: model 'm' takes one picture, video or "
       "audio clip per request", 0},
      {"sidecar for audio after a picture", g4, {}, image_audio, "1", nullptr, false, false, {"sidecar"}, "", 0},
      {"gemma4, a picture then audio", g4, runtime::ChatTemplate::gemma4, image_audio, nullptr, nullptr, false, true,
       {"gemma4"}, "", 0},
      {"gemma4-e, towers off, audio then a picture", g4, runtime::ChatTemplate::gemma4_e,
       chat(R"({"input_audio":{"data":")" + b64("WAVE") + R"("}},)" + imagePart(kPng)), nullptr, "0", false, true, {},
       "invalid_request: messages[0].content[1].image_url cannot be used: model 'm' does not support this media "
       "input yet", 0},
      {"add-on model, two pictures", addon, {}, two_images, nullptr, nullptr, false, false, {"add-on"}, "", 1},
  };
  for (const Case& c : cases) {
    // Both variables are set before the engine is built and stay set until after it is gone, so it
    // does not matter when the engine reads them. Each row has its own pair and its own rig, so
    // nothing carries over.
    EnvSet sidecar("ORV_ASR_SIDECAR", c.sidecar);
    EnvSet tower("ORV_G4_TOWER_MEDIA", c.tower);
    Rig rig;
    embfix::writeByteModel(rig.dir.file("m.gguf"), "fakekind");
    // The fake family goes to the front of the list, ahead of those already there. Its bind
    // function sets the pointers of the row on the model when "m" is loaded, and the model file is
    // written first so that there is something to load.
    rig.eng->families.insert(rig.eng->families.begin(), embfix::binderFamily({"fakekind"}, c.bind, c.tmpl));
    Calls calls;
    calls.sidecar_declines = c.declines;
    calls.g4_audio = c.g4_audio;
    installRuns(rig, calls);
    ErrMsg e;
    auto r = rig.eng->run(rig.arena, rig.req(c.body, "m"), nullptr, e);
    // Checked for refused rows too: their empty list shows that the refusal came before any run
    // was started, not after one had failed.
    EXPECT_EQ(calls.runs, c.runs) << c.name;
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), Err::Failed) << c.name;
      EXPECT_EQ(e.msg, c.refusal) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << e.msg;
      EXPECT_EQ(r->text, c.runs.back()) << c.name;
      EXPECT_EQ(calls.gate_seen, c.gate) << c.name;
    }
    // Done after every row, whether answered or refused, since an early return on the refusal path
    // is the likeliest place to keep a model reference or a slot.
    rig.expectRest(c.name);
  }

  // The parser's own run: a real picture, the model steps scripted, the answer the text
  // of the markup's one region.
  static engine::nemotron_parse::VisionTrunk trunk;
  static engine::nemotron_parse::Decoder dec;
  // Here the pointers lead to real, default-built objects, because the parser's own run is used
  // and not replaced. They are static for the same reason as the dummy: the binder has no capture.
  const Bind real_parser = [](runtime::LoadedModel& lm) {
    lm.nparse_trunk = &trunk;
    lm.nparse_dec = &dec;
  };
  Rig rig;
  embfix::writeByteModel(rig.dir.file("m.gguf"), "fakekind");
  rig.eng->families.insert(rig.eng->families.begin(), embfix::binderFamily({"fakekind"}, real_parser));
  npfix::Script script;
  script.install(*rig.eng);
  // The markup is turned into tokens with the tokenizer of the model under test, so the model is
  // loaded by this line already. The run then has to turn the same tokens back into markup and
  // read the region from it.
  script.script = npfix::markupScript(*rig.lm("m").tok, "<x_0.1><y_0.2>Hello<x_0.5><y_0.3><class_Text>", true);
  ErrMsg e;
  runtime::GenRequest req = rig.req(chat(imagePart(npfix::pngDataUrl(4, 4))), "m");
  // Zero does not mean an empty answer on this path: the run still gives the whole text and ends
  // with "stop". The position and class tags of the markup are left out of the answer, and just
  // "Hello" remains.
  req.max_tokens = 0;
  auto r = rig.eng->run(rig.arena, req, nullptr, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(script.gens.load(), 1);
  rig.expectRest("parser run");
}

// The CPU vision path: a 28 x 40 patch grid gives 280 pad ids and the text after them
// continues 20 positions on; the prompt is one user turn of the joined user texts; the
// generation answers as a chat would (run here on a 4 x 6 grid, which keeps it short).
TEST(MediaRoute, CpuVisionPathOnATinyModel) {
  Rig rig;
  embfix::FakeVision fv;
  fv.deepstack = 1;
  // The fake steps replace the picture decoding and the encoder, while the tiny language model
  // itself really runs. The steps write their counters back into fv, which is why the checks below
  // can read fv.decodes after a run.
  fv.install(*rig.eng);
  rig.addProjector();
  runtime::LoadedModel& lm = rig.lm();
  const std::uint32_t pad = rig.special("<|image_pad|>");

  // 280 pads are one for each 2 x 2 block of patches: 28 / 2 = 14 rows and 40 / 2 = 20 columns,
  // and 14 * 20 = 280. The same halved numbers go to mmPositions below, and their product has to
  // equal the pad count.
  auto wide = runtime::RealEngine::buildMmIds(*lm.tok, "what is this\nand that", pad, 280, false);
  ASSERT_TRUE(wide);
  EXPECT_EQ(std::count(wide->begin(), wide->end(), pad), 280);
  auto pos = runtime::mmPositions(*wide, pad, 1, 28 / 2, 40 / 2);
  ASSERT_TRUE(pos);
  const std::size_t first = static_cast<std::size_t>(std::find(wide->begin(), wide->end(), pad) - wide->begin());
  const std::int32_t p = static_cast<std::int32_t>(first);
  // Text moves on by one position for each token, but a picture as a whole takes up the larger of
  // its two sides, max(14, 20) = 20. If the first pad sits at p, the token after the 280 pads
  // therefore gets p + 20 and not p + 280.
  EXPECT_EQ(pos->t[first + 280], p + 20);
  // The last pad, number 279 from zero, is in row 279 / 20 = 13 and column 279 % 20 = 19, so its
  // height and width positions are p + 13 and p + 19. Pads are laid out row by row.
  EXPECT_EQ(pos->h[first + 279], p + 13);
  EXPECT_EQ(pos->w[first + 279], p + 19);
  // The position for the first generated token: every token outside the picture counts one, the
  // picture counts 20. Using the prompt length here would put the answer 260 positions too far on.
  EXPECT_EQ(pos->next, static_cast<std::int32_t>(wide->size() - 280 + 20));

  // The prompt the run below should build: a 4 x 6 grid gives 2 * 3 = 6 pads. The two user texts
  // are joined by a line break, and the system message of the body has no place in it, which the
  // comparison of prompt_tokens confirms.
  auto ids = runtime::RealEngine::buildMmIds(*lm.tok, "what is this\nand that", pad, 6, false);
  ASSERT_TRUE(ids);

  const std::string body = R"({"messages":[{"role":"system","content":"be brief"},)"
                           R"({"role":"user","content":[{"type":"text","text":"what is this"},)" +
                           imagePart(kPng) + R"(]},{"role":"user","content":"and that"}],"max_tokens":3})";
  // Collects the streamed pieces. The sink takes a plain function and a context pointer, so the
  // callback is static and finds its object through that pointer. The joined pieces must equal the
  // text of the final result, so no piece may be lost or sent twice.
  struct Client {
    std::string got;
    static bool on(void* c, std::string_view piece) {
      static_cast<Client*>(c)->got.append(piece);
      return true;
    }
  } client;
  runtime::StreamSink sink{&client, &Client::on, nullptr};
  ErrMsg e;
  auto r = rig.eng->run(rig.arena, rig.req(body), &sink, e);
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->prompt_tokens, ids->size());
  EXPECT_EQ(r->backend, "cpu");
  EXPECT_EQ(r->text, client.got);
  // Three is the limit from the body and not an exact count: the model may end its answer earlier.
  EXPECT_LE(r->completion_tokens, 3u);
  EXPECT_TRUE(r->reasoning.empty());
  EXPECT_EQ(fv.decodes, 1);
  rig.expectRest("cpu image");

  // The path takes one picture: a second one, or audio after it (no sidecar), is refused
  // by its part before anything is decoded.
  const std::string audio = R"({"type":"input_audio","input_audio":{"data":")" + b64("WAVE") + R"("}})";
  for (const auto& [more, part] : {std::pair{imagePart(kPng), std::string("image_url")},
                                   std::pair{audio, std::string("input_audio")}}) {
    const std::string two = R"({"messages":[{"role":"user","content":[)" + imagePart(kPng) + "," + more + "]}]}";
    auto refused = rig.eng->run(rig.arena, rig.req(two), nullptr, e);
    ASSERT_FALSE(refused) << part;
    EXPECT_EQ(refused.error(), Err::Failed);
    EXPECT_EQ(e.msg, "invalid_request: messages[0].content[1]." + part +
                         " cannot be used: model 'tiny' takes one picture, video or audio clip per request");
    // The counter still shows the one decoding of the first run. Even the usable first picture of
    // a refused request was not decoded.
    EXPECT_EQ(fv.decodes, 1);
    rig.expectRest("two items");
  }

  // The same through an engine that limits the context below the prompt, and through an
  // encoder whose rows do not match the placeholders.
  runtime::RealEngineConfig cfg;
  // Lower than the prompt length of this body, pads included. The message must give the full
  // length after the pads are put in, since those places in the context are used up as well.
  cfg.max_context = 20;
  Rig small(cfg);
  fv.install(*small.eng);
  small.addProjector();
  auto over = small.eng->run(small.arena, small.req(body), nullptr, e);
  ASSERT_FALSE(over);
  EXPECT_EQ(e.msg, "context_length_exceeded: multimodal prompt is " + std::to_string(ids->size()) + " tokens");
  small.expectRest("context");
  // A copy, so the changed row count does not touch fv. The encoder now gives 3 rows where the
  // prompt has 6 pads; going on would leave pads without a picture row, so the run must stop with
  // the mismatch text.
  embfix::FakeVision odd = fv;
  odd.rows = 3;
  Rig mism;
  odd.install(*mism.eng);
  mism.addProjector();
  auto bad = mism.eng->run(mism.arena, mism.req(body), nullptr, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e.msg, runtime::kRowsMismatchText);
  mism.expectRest("rows");
}

// A Qwen38 model widens the one pad id of its own rendering. A bare image part would
// render a second pad with no picture behind it: it is refused naming the part, before
// anything runs.
TEST(MediaRoute, Qwen38PadExpansionAndFallback) {
  // This rig differs from the plain one by the added metadata key. The assertion on template_
  // below makes sure that the model is then really treated as qwen38; otherwise the test would run
  // the path already covered above.
  Rig rig({}, embfix::recipe(), [](testsupport::GenModel& m) {
    m.set("qwen35.nextn_predict_layers", testsupport::GgufValue::u32(1));
  });
  embfix::FakeVision fv;  // 4 x 6: 6 pads
  fv.install(*rig.eng);
  rig.addProjector();
  runtime::LoadedModel& lm = rig.lm();
  ASSERT_EQ(lm.template_, runtime::ChatTemplate::qwen38);
  const std::uint32_t pad = rig.special("<|image_pad|>");

  const std::string one = R"({"messages":[{"role":"user","content":[)" + imagePart(kPng) +
                          R"(,{"type":"text","text":"look"}]}],"thinking":false})";
  auto v1 = api::jsonutil::parse(rig.arena, one);
  // Rendered with the same settings as the request asks for, thinking off among them, since any
  // difference would change the token count that is compared below.
  auto rendered = runtime::renderQwen38Native(rig.arena, *lm.tok, api::jsonutil::get(*v1, "messages")->items(), {},
                                              false, runtime::Q38Effort::xhigh);
  ASSERT_TRUE(rendered);
  ASSERT_EQ(std::count(rendered->begin(), rendered->end(), pad), 1);
  ErrMsg e;
  auto r1 = rig.eng->run(rig.arena, rig.req(one), nullptr, e);
  ASSERT_TRUE(r1) << e.msg;
  // The one pad of the rendering is replaced by the six of the 4 x 6 grid, hence minus 1 plus 6.
  // The rest of the rendering must stay as it was, token for token in number.
  EXPECT_EQ(r1->prompt_tokens, rendered->size() - 1 + 6);

  // The system message comes first, so the bare part is found at messages[1].content[1]. The good
  // picture before it must not save the request.
  const std::string two = R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":[)" +
                          imagePart(kPng) + R"(,{"type":"image"})" +
                          R"(,{"type":"text","text":"compare"}]}],"thinking":false})";
  // The first request has already decoded its picture, so the count is kept here and compared
  // afterwards, which shows that the refused one added nothing.
  const int decodes = fv.decodes;
  auto r2 = rig.eng->run(rig.arena, rig.req(two), nullptr, e);
  ASSERT_FALSE(r2);
  EXPECT_EQ(e.msg, "invalid_request: messages[1].content[1].image needs to be a string: a data: URL or an http(s) URL");
  EXPECT_EQ(fv.decodes, decodes);
  rig.expectRest("qwen38");
}

// Video files: the size limit (exactly 200 MiB passes), ffmpeg that does not run, and
// extraction failures; frames lists; audio on the CPU path.
TEST(MediaRoute, VideoAudioAndFfmpeg) {
  runtime::RealEngineConfig cfg;
  cfg.video_ffmpeg = "/nonexistent/ffmpeg-for-tests";
  Rig rig(cfg);
  embfix::FakeVision fv;
  fv.install(*rig.eng);
  rig.addProjector();
  // The request holds just the question. The media is handed to runVision directly in this test,
  // so extraction and the routing rules are passed by and the item need not appear in the body.
  const runtime::GenRequest req = rig.req(chat(R"({"type":"text","text":"what happens"})"));

  // 200 MiB of untouched memory: only the size is read before the fake extraction.
  constexpr std::size_t kLimit = 209715200;
  // One byte more than the limit is mapped, so the same block serves for both sizes. Pages that
  // are not touched take no real memory, and MAP_NORESERVE keeps the mapping from being counted
  // against swap.
  void* big = ::mmap(nullptr, kLimit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  Media file;
  file.kind = Media::Kind::video_file;
  ErrMsg e;
  file.bytes = {static_cast<const std::uint8_t*>(big), kLimit + 1};
  auto over = rig.eng->runVision(rig.arena, req, file, nullptr, e);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Err::Failed);
  EXPECT_EQ(e.msg, "video_too_large: 209715201 bytes");
  // The size is checked before ffmpeg is started, so a file that is too large costs no extraction.
  // The next call uses exactly 209715200 bytes, 200 * 1024 * 1024, and passes: the limit itself is
  // still allowed.
  EXPECT_EQ(fv.extracts, 0);
  file.bytes = {static_cast<const std::uint8_t*>(big), kLimit};
  auto at = rig.eng->runVision(rig.arena, req, file, nullptr, e);
  ASSERT_TRUE(at) << e.msg;
  EXPECT_EQ(fv.extracts, 1);
  EXPECT_EQ(fv.videos, 1);
  ::munmap(big, kLimit + 1);

  const std::uint8_t small_bytes[] = {1, 2, 3};
  // The mapping is gone by now and the old span would point to freed memory, so the item gets new
  // bytes before it is used again.
  file.bytes = small_bytes;
  fv.extract_error = Err::FfmpegFailed;
  auto ex = rig.eng->runVision(rig.arena, req, file, nullptr, e);
  ASSERT_FALSE(ex);
  EXPECT_EQ(e.msg, "video: FfmpegFailed");
  // The forced error would otherwise stay in place for later extractions. From here on the fake
  // extraction works again, so the next refusal can come only from the availability check.
  fv.extract_error.reset();

  // The real check of the configured program: it does not exist.
  rig.eng->mediaSteps().vision.ffmpeg_available = runtime::ffmpegRuns;
  auto nf = rig.eng->runVision(rig.arena, req, file, nullptr, e);
  ASSERT_FALSE(nf);
  // A missing program is Unavailable, a condition of the server, while a file that cannot be
  // extracted is Failed. The size check and the fake extraction passed earlier although the
  // configured program does not exist, because the availability step was fake until now.
  EXPECT_EQ(nf.error(), Err::Unavailable);
  EXPECT_EQ(e.msg, "video_unavailable: ffmpeg not found");
  // The check looks at how the program ends and not at what it prints: "true" ends with 0 and
  // passes, "false" ends with 1 and does not, although both can be started.
  EXPECT_TRUE(runtime::ffmpegRuns("true"));
  EXPECT_FALSE(runtime::ffmpegRuns("false"));

  Media frames;
  frames.kind = Media::Kind::video_frames;
  // An empty frame list is refused with the same words as an extraction that gives no frames.
  auto none = rig.eng->runVision(rig.arena, req, frames, nullptr, e);
  ASSERT_FALSE(none);
  EXPECT_EQ(e.msg, "video: NoFrames");
  frames.frames = {small_bytes, small_bytes, small_bytes};
  fv.grid_t = 2;
  // A frame list succeeds even though the availability check now fails for this engine: the frames
  // are pictures already, so ffmpeg is not needed. Each of the three frames is decoded once, which
  // makes 3 the full count for this engine.
  auto ok = rig.eng->runVision(rig.arena, req, frames, nullptr, e);
  ASSERT_TRUE(ok) << e.msg;
  EXPECT_EQ(fv.decodes, 3);

  Media audio;
  audio.kind = Media::Kind::audio;
  audio.bytes = small_bytes;
  // The routing rules would look for a run that can hear before coming here; called directly, the
  // CPU path has to turn audio down by itself.
  auto au = rig.eng->runVision(rig.arena, req, audio, nullptr, e);
  ASSERT_FALSE(au);
  EXPECT_EQ(au.error(), Err::Failed);
  EXPECT_EQ(e.msg, "invalid_request: audio input is not supported on this model/path yet (gemma-12B audio lands next)");
  rig.expectRest("video");

  // Admission full: refused, nothing kept.
  runtime::RealEngineConfig one;
  one.max_inflight = 1;
  // A request waits in the queue before it is turned away, so a short limit of 20 ms keeps the
  // test quick.
  one.queue_timeout_ms = 20;
  Rig busy(one);
  fv.install(*busy.eng);
  busy.addProjector();
  // The test takes the only slot itself, so the run below finds none free and gives up after its
  // waiting time with Overloaded.
  ASSERT_TRUE(busy.eng->admit(0, e));
  Media img;
  img.kind = Media::Kind::image;
  img.bytes = small_bytes;
  auto full = busy.eng->runVision(busy.arena, req, img, nullptr, e);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Err::Overloaded);
  // Gives back the slot the test took, not one of the refused run. It must come before expectRest,
  // which would otherwise find the slot still held.
  busy.eng->admitRelease();
  busy.expectRest("busy");
}

// The real extraction behind the route: a "data:video/mp4" part made by ffmpeg reaches
// preprocessing as its frames. The child sees no descriptor of the process, even with a
// model loaded and a listening socket open.
TEST(MediaRoute, RealVideoExtraction) {
  if (!media::video::ffmpeg_available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  Rig rig;
  embfix::FakeVision fv;
  fv.install(*rig.eng);
  rig.addProjector();
  auto& vb = rig.eng->mediaSteps().vision;
  // Just the extraction and the availability check are taken from the real steps; preprocessing
  // and the encoder stay fake. That lets the test look at real frames without a real vision model.
  const runtime::MediaStepsPtr real = runtime::makeMediaSteps();
  vb.extract = real->vision.extract;
  vb.ffmpeg_available = real->vision.ffmpeg_available;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  // The fake step is copied before the member is overwritten, so the new function can note the
  // frame sizes and pass the call on. Calling the member from inside instead would call itself
  // without end.
  auto fake_video = vb.preprocess_video;
  vb.preprocess_video = [&](runtime::Arena& a, std::span<const media::video::Frame> frames) {
    for (const auto& f : frames) sizes.emplace_back(f.width, f.height);
    return fake_video(a, frames);
  };

  const std::string clip = rig.dir.file("clip.mp4");
  // Two pictures a second for three seconds make six in the file. The expected result below is
  // three frames of 320 x 240, so extraction thins them out and leaves the size alone.
  const std::vector<std::string> make = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=320x240:rate=2:duration=3", "-pix_fmt", "yuv420p",
                                         "-c:v", "mpeg4", clip};
  ASSERT_EQ(media::video::runQuiet(make), std::optional<std::uint8_t>(0));
  const auto bytes = fsx::readWholeAlloc(clip);
  ASSERT_TRUE(bytes);
  const std::string body = chat(R"({"video":"data:video/mp4;base64,)" +
                                b64(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) +
                                R"("})");
  // Goes through the real reading of the body, so the bytes that reach ffmpeg have made the way
  // through base64. The item is used again for the second engine below, so the first rig with its
  // arena has to stay alive until then.
  Extracted x = extract(rig, body);
  ASSERT_TRUE(x.r && *x.r) << x.msg;
  ASSERT_EQ((*x.r)->kind, Media::Kind::video_file);
  ErrMsg e;
  auto ok = rig.eng->runVision(rig.arena, rig.req(body), **x.r, nullptr, e);
  ASSERT_TRUE(ok) << e.msg;
  EXPECT_EQ(sizes, (std::vector<std::pair<std::size_t, std::size_t>>(3, {320, 240})));
  rig.expectRest("real video");

  // A stand-in program lists its descriptors (and writes no frame).
  const std::string rec = rig.dir.file("fds");
  const std::string fake = rig.dir.file("fake-ffmpeg");
  // Asked for -version the script ends with 0, which satisfies the availability check; for any
  // other call it writes its open descriptors to rec. The unnamed stream is closed at the end of
  // this statement, so the script is complete before it is made executable and run.
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nls /proc/self/fd > '" << rec << "'\n";
  ::chmod(fake.c_str(), 0700);
  runtime::RealEngineConfig cfg;
  cfg.video_ffmpeg = fake;
  Rig other(cfg);
  fv.install(*other.eng);
  other.addProjector();
  // Loads the model before the run, so that descriptors it may hold are there to be seen by the
  // child if they were passed on.
  other.lm();
  auto& ob = other.eng->mediaSteps().vision;
  ob.extract = real->vision.extract;
  ob.ffmpeg_available = real->vision.ffmpeg_available;
  // Opened without SOCK_CLOEXEC, so a plain fork and exec would hand it to the child. The
  // extraction itself has to keep it back.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one and the test cannot clash with
  // another program.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  auto none = other.eng->runVision(other.arena, other.req(body), **x.r, nullptr, e);
  ::close(sock);
  ASSERT_FALSE(none);
  EXPECT_EQ(e.msg, "video: NoFrames");
  std::ifstream f(rec);
  std::string listing((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // ls sorts its output, so the order is fixed. A descriptor passed on by the process would add a
  // line or move the number 3.
  EXPECT_EQ(listing, "0\n1\n2\n3\n") << "only the standard streams and ls's own directory handle";
  other.expectRest("fake ffmpeg");
}


// An extraction that runs past the time limit reaches the client as a time-out that names
// the limit, not as a program that could not be started.
TEST(MediaRoute, VideoPastTheTimeLimit) {
  testsupport::TmpDir tmp;
  const std::string fake = tmp.file("slow-ffmpeg");
  // The version check ends at once, so the time-out can only hit the extraction. exec puts sleep
  // in the place of the shell, so ending the child ends the sleep too and leaves no process behind
  // for the 300 seconds.
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nexec sleep 300\n";
  ::chmod(fake.c_str(), 0700);
  runtime::RealEngineConfig cfg;
  cfg.video_ffmpeg = fake;
  Rig rig(cfg);
  embfix::FakeVision fv;
  fv.install(*rig.eng);
  rig.addProjector();
  const runtime::MediaStepsPtr real = runtime::makeMediaSteps();
  auto& vb = rig.eng->mediaSteps().vision;
  vb.extract = real->vision.extract;
  vb.ffmpeg_available = real->vision.ffmpeg_available;
  const std::uint8_t bytes[] = {1, 2, 3};
  Media file;
  file.kind = Media::Kind::video_file;
  file.bytes = bytes;
  ErrMsg e;
  // The limit holds for the whole process and not for one engine, so the old value is kept. It is
  // put back before the first ASSERT, since a failing one would leave the test and pass the short
  // limit on to later tests.
  const auto old = media::video::setChildTimeLimit(std::chrono::milliseconds(1500));
  auto got = rig.eng->runVision(rig.arena, rig.req(chat(R"({"type":"text","text":"what happens"})")), file, nullptr, e);
  media::video::setChildTimeLimit(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Err::Failed);
  // The number in the message comes from the limit in force during the run, 1500 ms here, so
  // changing the value above means changing this text as well.
  EXPECT_EQ(e.msg, "video: FfmpegTimedOut (frame extraction is limited to 1500 ms)");
  EXPECT_EQ(fv.videos, 0);
  rig.expectRest("time-out");
}

}  // namespace
