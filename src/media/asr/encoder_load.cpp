// Loading an audio projector file into an AutEncoder. No metadata is read: every size
// comes from tensor shapes, and the tensor names follow one of three schemes chosen by
// probing two names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/counts.h"
#include "engine/dense.h"
#include "engine/javamath.h"
#include "gguf.h"
#include "media/asr/encoder.h"
#include "media/libmath.h"

namespace media::asr {

namespace {

// One tensor naming scheme. The conv, post_ln and proj entries are bases that still need ".weight"
// or ".bias", while conv_out is already a whole name. blk is a prefix that a layer number and a
// dot follow, and ln1 and ln2 are names inside a layer.
struct AutScheme {
  const char* conv[3];
  const char* conv_out;
  const char* post_ln;
  const char* blk;
  const char* ln1;
  const char* ln2;
  const char* proj1;
  const char* proj2;
};

constexpr AutScheme kAutAudio{{"audio.conv.1", "audio.conv.2", "audio.conv.3"},
                              "audio.conv_out.weight",
                              "audio.ln_post",
                              "audio.blk.",
                              "attn_norm",
                              "ffn_norm",
                              "audio.proj1",
                              "audio.proj2"};
constexpr AutScheme kAutA2d{{"a.conv2d.1", "a.conv2d.2", "a.conv2d.3"}, "a.conv_out.weight", "a.post_ln", "a.blk.",
                            "ln1", "ln2", "mm.a.mlp.1", "mm.a.mlp.2"};
constexpr AutScheme kAutA1d{{"a.conv1d.1", "a.conv1d.2", "a.conv1d.3"}, "a.conv1d.31.weight", "a.post_ln", "a.blk.",
                            "ln1", "ln2", "mm.a.mlp.1", "mm.a.mlp.2"};

constexpr std::size_t kAutNameBuf = 96;   // a whole tensor name
constexpr std::size_t kAutLocalBuf = 64;  // a name with ".weight" or ".bias" inside a layer
constexpr std::size_t kAutTableRows = 800;
constexpr const char* kAutPosName = "a.position_embd.weight";

// One tensor name in a fixed buffer (copies keep their own text).
struct AutName {
  char buf[kAutNameBuf];
  std::size_t len = 0;
  std::string_view view() const { return {buf, len}; }
};

// base + suffix ("" for none), or NameTooLong.
Result<AutName> autName(std::string_view base, std::string_view suffix) {
  AutName n;
  // The precision arguments are needed because a string_view need not end in a zero byte. snprintf
  // returns the length the full text would have had, so a result of 96 or more means the name was
  // cut; 95 characters still fit beside the terminator.
  const int len = std::snprintf(n.buf, sizeof n.buf, "%.*s%.*s", static_cast<int>(base.size()), base.data(),
                                static_cast<int>(suffix.size()), suffix.data());
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof n.buf) return fail(Err::NameTooLong);
  n.len = static_cast<std::size_t>(len);
  return n;
}

// Layer l's tensor `local` + `suffix` under the scheme's prefix.
Result<AutName> autLayerName(const AutScheme& sc, std::size_t l, std::string_view local, std::string_view suffix) {
  char lb[kAutLocalBuf];
  const int ll = std::snprintf(lb, sizeof lb, "%.*s%.*s", static_cast<int>(local.size()), local.data(),
                               static_cast<int>(suffix.size()), suffix.data());
  if (ll < 0 || static_cast<std::size_t>(ll) >= sizeof lb) return fail(Err::NameTooLong);
  AutName n;
  // For layer 3 with local "attn_q" and suffix ".weight", the prefix "audio.blk." gives
  // "audio.blk.3.attn_q.weight".
  const int len = std::snprintf(n.buf, sizeof n.buf, "%s%zu.%s", sc.blk, l, lb);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof n.buf) return fail(Err::NameTooLong);
  n.len = static_cast<std::size_t>(len);
  return n;
}

// Dimension `axis` of a tensor; MissingTensor when it is absent or has fewer dimensions.
Result<std::size_t> autDim(const gguf::Gguf& g, std::string_view name, std::size_t axis) {
  const gguf::TensorEntry* t = g.tensor(name);
  if (t == nullptr || t->dims.size() <= axis) return fail(Err::MissingTensor);
  if (t->dims[axis] > SIZE_MAX) return fail(Err::BadDimensions);
  return static_cast<std::size_t>(t->dims[axis]);
}

// One array to read: the tensor's name, the values it must hold, and where they go.
struct AutRead {
  AutName name;
  std::size_t need = 0;
  Floats* dst = nullptr;
};

// Loads in three steps that must keep their order: add records what to read, check compares the
// whole plan with the file, and read copies one entry. The plan holds raw pointers to the
// destination fields, so the encoder and its layer array must stay in place until the last read.
struct AutLoader {
  const gguf::ModelFile& mf;
  AutEncoder& enc;
  const AutScheme& sc;
  std::vector<AutRead> plan;

  // Takes the name as a Result so that a call to autName or autLayerName can be passed straight
  // in; its error is returned here before anything is planned.
  Status add(Result<AutName> name, std::initializer_list<std::uint64_t> shape, Floats& dst) {
    if (!name) return fail(name.error());
    auto need = engine::counts::product(shape);
    if (!need) return fail(Err::OutOfMemory);
    // Keeps the byte count need * sizeof(float) in read from wrapping round to a small allocation.
    if (*need > SIZE_MAX / sizeof(float)) return fail(Err::OutOfMemory);
    plan.push_back(AutRead{*name, static_cast<std::size_t>(*need), &dst});
    return {};
  }

  // Every planned tensor exists and is long enough (before anything is read).
  Status check() const {
    for (const AutRead& r : plan) {
      const gguf::TensorEntry* t = mf.gguf().tensor(r.name.view());
      // Only the element count is compared, not the shape, and it is a lower bound: a longer
      // tensor passes and read takes its first `need` values.
      if (t == nullptr || t->element_count() < r.need) return fail(Err::MissingTensor);
    }
    return {};
  }

  Status read(const AutRead& r) {
    auto v = engine::dense::DenseModel::dequantTensor(mf, r.name.view());
    if (!v) return fail(v.error());
    float* p = static_cast<float*>(enc.arena.allocate(r.need * sizeof(float), alignof(float)));
    // The copy length comes from the plan, not from v, so check must have passed first. Copying
    // into the arena also lets the file be closed after loading.
    std::memcpy(p, v->data(), r.need * sizeof(float));
    *r.dst = Floats{p, r.need};
    return {};
  }
};

// The sinusoidal table: row t holds sin(t / 10000^(i / (h - 1))) in column i and the
// cosine in column h + i, h = dm / 2.
Floats autSinusoids(std::pmr::memory_resource& arena, std::size_t dm) {
  const std::size_t h = dm / 2;
  float* p = static_cast<float*>(arena.allocate(kAutTableRows * dm * sizeof(float), alignof(float)));
  // The caller has made sure that dm is a nonzero multiple of 64, so h is at least 32 and the
  // divisor is not zero. With dm = 64 the factors run from 1 in column 0 down to 1/10000 in column
  // 31.
  const double inc = -9.210340371976184 / static_cast<double>(h - 1);  // -ln(10000) / (h - 1)
  std::vector<double> inv(h);
  for (std::size_t i = 0; i < h; ++i) inv[i] = engine::javamath::exp(static_cast<double>(i) * inc);
  for (std::size_t t = 0; t < kAutTableRows; ++t) {
    float* row = p + t * dm;
    for (std::size_t i = 0; i < h; ++i) {
      const double a = static_cast<double>(t) * inv[i];
      row[i] = static_cast<float>(media::libmath::sin(a));
      row[h + i] = static_cast<float>(media::libmath::cos(a));
    }
  }
  return Floats{p, kAutTableRows * dm};
}

Status autLoadInto(const gguf::ModelFile& mf, AutEncoder& enc) {
  const gguf::Gguf& g = mf.gguf();
  // The third scheme is the fallback and is not probed for. A file that fits none of them fails
  // with MissingTensor when its sizes or planned tensors are looked up.
  const AutScheme& sc = g.tensor("audio.blk.0.attn_q.weight") != nullptr ? kAutAudio
                        : g.tensor("a.conv2d.1.weight") != nullptr      ? kAutA2d
                                                                        : kAutA1d;
  const bool has_pos = g.tensor(kAutPosName) != nullptr;

  // Sizes.
  auto lpw = autName(sc.post_ln, ".weight");
  if (!lpw) return fail(lpw.error());
  auto dm = autDim(g, lpw->view(), 0);
  if (!dm) return fail(dm.error());
  std::size_t layers = 0;
  // Layers are counted by their first norm weight up to the first missing number: with blocks 0 to
  // 17 present the loop stops at 18. Blocks after a gap are not seen.
  for (;; ++layers) {
    auto n = autLayerName(sc, layers, sc.ln1, ".weight");
    if (!n) return fail(n.error());
    if (g.tensor(n->view()) == nullptr) break;
  }
  auto up = autLayerName(sc, 0, "ffn_up", ".weight");
  if (!up) return fail(up.error());
  // Axis 0 of a GGUF matrix is its input width and axis 1 its output width, so the hidden size is
  // read from axis 1 here, as is the output size of the last projection below.
  auto ffn = autDim(g, up->view(), 1);
  if (!ffn) return fail(ffn.error());
  auto p2 = autName(sc.proj2, ".weight");
  if (!p2) return fail(p2.error());
  auto out = autDim(g, p2->view(), 1);
  if (!out) return fail(out.error());
  auto co = autDim(g, sc.conv_out, 0);
  if (!co) return fail(co.error());
  // The flattened feature holds 16 bins per channel, because three halvings take the 128 mel bins
  // to 64, 32 and 16. An input width of 7680 therefore means 480 channels.
  const std::size_t D = *dm, F = *ffn, O = *out, ds = *co / 16;
  // The head width is fixed at 64.
  if (D == 0 || D % 64 != 0 || ds == 0 || F == 0 || O == 0) return fail(Err::BadDimensions);
  enc.dm = D;
  enc.heads = D / 64;
  enc.ffn = F;
  enc.layers = layers;
  enc.ds = ds;
  enc.out = O;
  // This is 1 / sqrt(64), the usual attention scale for the fixed head width; it has to change
  // together with that width.
  enc.scale = 0.125f;

  // The reading plan, in reading order.
  AutLoader ld{mf, enc, sc, {}};
  // Fourteen entries lie outside the layers: six for the convolutions, one for conv_out, one for
  // the optional position table, two for the final norm and four for the projections. Each layer
  // adds the sixteen of the items table.
  ld.plan.reserve(14 + 16 * layers);
  Floats* cw[3] = {&enc.c1w, &enc.c2w, &enc.c3w};
  Floats* cb[3] = {&enc.c1b, &enc.c2b, &enc.c3b};
  for (std::size_t c = 0; c < 3; ++c) {
    // The first convolution reads the spectrogram as a single channel, the other two read ds
    // channels; 9 is the 3×3 kernel.
    if (auto st = ld.add(autName(sc.conv[c], ".weight"), {ds, c == 0 ? 1 : ds, 9}, *cw[c]); !st) return st;
    if (auto st = ld.add(autName(sc.conv[c], ".bias"), {ds}, *cb[c]); !st) return st;
  }
  // No bias is planned for this map, and encode passes a null one to gemmB.
  if (auto st = ld.add(autName(sc.conv_out, ""), {D, ds, 16}, enc.co_w); !st) return st;
  if (has_pos) {
    // Thirteen rows are enough because encode adds positions from row 0 again in each chunk, and a
    // full chunk of 100 frames gives 13 tokens.
    if (auto st = ld.add(autName(kAutPosName, ""), {13, D}, enc.pos); !st) return st;
  }
  if (auto st = ld.add(autName(sc.post_ln, ".weight"), {D}, enc.lp_w); !st) return st;
  if (auto st = ld.add(autName(sc.post_ln, ".bias"), {D}, enc.lp_b); !st) return st;
  if (auto st = ld.add(autName(sc.proj1, ".weight"), {D, D}, enc.p1_w); !st) return st;
  if (auto st = ld.add(autName(sc.proj1, ".bias"), {D}, enc.p1_b); !st) return st;
  if (auto st = ld.add(autName(sc.proj2, ".weight"), {O, D}, enc.p2_w); !st) return st;
  if (auto st = ld.add(autName(sc.proj2, ".bias"), {O}, enc.p2_b); !st) return st;

  AutLayer* blk = nullptr;
  if (layers > 0) {
    if (layers > SIZE_MAX / sizeof(AutLayer)) return fail(Err::OutOfMemory);
    // The array is allocated and constructed before the layers are planned, since the plan stores
    // the addresses of its fields.
    blk = static_cast<AutLayer*>(enc.arena.allocate(layers * sizeof(AutLayer), alignof(AutLayer)));
    for (std::size_t l = 0; l < layers; ++l) new (blk + l) AutLayer{};
  }
  for (std::size_t l = 0; l < layers; ++l) {
    AutLayer& L = blk[l];
    struct Item {
      const char* local;
      const char* suffix;
      std::uint64_t rows, cols;  // cols 1 for a vector
      Floats* dst;
    };
    // Rows are the output width and cols the input width, as gemmB uses them: ffn_up goes from D
    // to F and ffn_down back from F to D.
    const Item items[] = {
        {sc.ln1, ".weight", D, 1, &L.ln1w},        {sc.ln1, ".bias", D, 1, &L.ln1b},
        {sc.ln2, ".weight", D, 1, &L.ln2w},        {sc.ln2, ".bias", D, 1, &L.ln2b},
        {"attn_q", ".weight", D, D, &L.q_w},       {"attn_q", ".bias", D, 1, &L.q_b},
        {"attn_k", ".weight", D, D, &L.k_w},       {"attn_k", ".bias", D, 1, &L.k_b},
        {"attn_v", ".weight", D, D, &L.v_w},       {"attn_v", ".bias", D, 1, &L.v_b},
        {"attn_out", ".weight", D, D, &L.o_w},     {"attn_out", ".bias", D, 1, &L.o_b},
        {"ffn_up", ".weight", F, D, &L.f1_w},      {"ffn_up", ".bias", F, 1, &L.f1_b},
        {"ffn_down", ".weight", D, F, &L.f2_w},    {"ffn_down", ".bias", D, 1, &L.f2_b},
    };
    for (const Item& it : items) {
      if (auto st = ld.add(autLayerName(sc, l, it.local, it.suffix), {it.rows, it.cols}, *it.dst); !st) return st;
    }
  }
  // Runs before the first read, so a file that lacks even its last tensor is refused without
  // decoding the ones before it.
  if (auto st = ld.check(); !st) return st;

  for (const AutRead& r : ld.plan) {
    if (auto st = ld.read(r); !st) return st;
  }
  // The computed table stands in only when the file has none of its own; D has been validated by
  // this point.
  if (!has_pos) enc.pos = autSinusoids(enc.arena, D);
  enc.blk = std::span<const AutLayer>(blk, layers);
  return {};
}

}  // namespace

// On success the caller owns the encoder and must hand it to deinit with the same memory resource.
// On failure nothing is left to release.
Result<AutEncoder*> AutEncoder::load(std::pmr::memory_resource& gpa, std::string_view path) {
  auto mf = gguf::ModelFile::open(path);
  if (!mf) return fail(mf.error());
  std::pmr::polymorphic_allocator<AutEncoder> alloc(&gpa);
  AutEncoder* enc = nullptr;
  try {
    enc = alloc.allocate(1);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  new (enc) AutEncoder(gpa);
  Status st;
  try {
    // Both the plan and the arena can throw bad_alloc. Catching it here lets a half-filled encoder
    // go through the same cleanup as an ordinary error status.
    st = autLoadInto(**mf, *enc);
  } catch (const std::bad_alloc&) {
    st = fail(Err::OutOfMemory);
  }
  mf->reset();  // the file is closed on every way out
  if (!st) {
    deinit(enc, gpa);
    return fail(st.error());
  }
  return enc;
}

// Undoes load: the destructor runs first, then the single-object block goes back to the resource
// it came from, so gpa must be the one given to load. Null is accepted and ignored.
void AutEncoder::deinit(AutEncoder* enc, std::pmr::memory_resource& gpa) noexcept {
  if (enc == nullptr) return;
  enc->~AutEncoder();
  std::pmr::polymorphic_allocator<AutEncoder>(&gpa).deallocate(enc, 1);
}

}  // namespace media::asr
