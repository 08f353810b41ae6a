// Loading a Qwen-VL-style projector file into an Encoder.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/counts.h"
#include "engine/quant.h"
#include "media/vision/encoder.h"

namespace media::vision {

namespace {

// Overflow-checked product; an overflow is BadDimensions: sizes that multiply past 64
// bits are a damaged file, not a shortage of memory.
Result<std::uint64_t> mul(std::initializer_list<std::uint64_t> f) { return engine::counts::product(f); }

// The view returned points into buf, so it is valid only until the buffer is reused. For d = 3 and
// "ln1.weight" the block format gives "v.blk.3.ln1.weight", 18 characters.
Result<std::string_view> formatName(std::span<char, kNameBuf> buf, const char* fmt, std::size_t d,
                                     std::string_view s) {
  // A string_view need not end in a zero byte, so its length is passed as the precision. snprintf
  // returns the length it wanted to write without the terminator; a result of 96 or more therefore
  // means the name was cut, and 95 characters is the longest that fits.
  const int n = std::snprintf(buf.data(), buf.size(), fmt, d, static_cast<int>(s.size()), s.data());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return fail(Err::NameTooLong);
  return std::string_view(buf.data(), static_cast<std::size_t>(n));
}

// Temporary f32 values of the loader's allocator, given back on scope exit.
struct Temp {
  std::pmr::memory_resource* r;
  Floats v;
  Temp(std::pmr::memory_resource* res, Floats vals) : r(res), v(vals) {}
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp() {
    // An empty span means flat_tensor allocated nothing, so there is nothing to return. Otherwise
    // size and alignment repeat those of its allocate call, as memory_resource requires.
    if (!v.empty()) r->deallocate(v.data(), v.size() * sizeof(float), alignof(float));
  }
};

// Objects of trivially destructible type T in the arena, value-initialised.
template <class T>
std::span<T> arenaArray(std::pmr::memory_resource& a, std::size_t n) {
  if (n == 0) return {};
  // The byte count must not wrap, or a small allocation would be followed by writes past its end.
  // load_mmproj turns the exception into OutOfMemory.
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* p = static_cast<T*>(a.allocate(n * sizeof(T), alignof(T)));
  // The memory is raw, so each object is constructed in place. No destructor ever runs on them,
  // which is why T has to be trivially destructible.
  for (std::size_t i = 0; i < n; ++i) new (p + i) T{};
  return {p, n};
}

// Fills an encoder from an open file. What flat and lin return lies in enc.arena and stays there
// even when a later step fails; it is freed with the encoder. enc.hidden, enc.merge and
// enc.out_hidden must be set before block or merger is called.
struct Loader {
  const gguf::ModelFile& mf;
  Encoder& enc;
  // Kept here because the encoder has no field for it; forward takes the width from each block's
  // fc1.out.
  std::size_t ffn = 0;

  Result<Floats> flat(std::string_view name, std::uint64_t need) { return flat_tensor(enc.arena, mf, name, need); }
  Result<Linear> lin(std::string_view w, std::string_view b, std::size_t out, std::size_t min_inp) {
    return lin_tensor(enc.arena, mf, w, b, out, min_inp);
  }

  Status block(std::size_t l, Block& bk) {
    const std::size_t h = enc.hidden;
    // Two buffers, because linear needs the weight and bias names at the same time. norm uses one
    // name at a time and shares wb.
    char wb[kNameBuf], bb[kNameBuf];
    auto norm = [&](std::string_view s, Floats& dst) -> Status {
      auto n = blk_name(wb, l, s);
      if (!n) return fail(n.error());
      auto v = flat(*n, h);
      if (!v) return fail(v.error());
      dst = *v;
      return {};
    };
    // Both names are formed before lin is called, so a name that does not fit costs no arena
    // memory. dst is assigned only on success.
    auto linear = [&](std::string_view ws, std::string_view bs, std::size_t out, std::size_t min_inp,
                      Linear& dst) -> Status {
      auto w = blk_name(wb, l, ws);
      if (!w) return fail(w.error());
      auto b = blk_name(bb, l, bs);
      if (!b) return fail(b.error());
      auto v = lin(*w, *b, out, min_inp);
      if (!v) return fail(v.error());
      dst = *v;
      return {};
    };
    auto h3 = mul({3, h});
    if (!h3) return fail(h3.error());
    if (auto st = norm("ln1.weight", bk.n1w); !st) return st;
    if (auto st = norm("ln1.bias", bk.n1b); !st) return st;
    if (auto st = norm("ln2.weight", bk.n2w); !st) return st;
    if (auto st = norm("ln2.bias", bk.n2b); !st) return st;
    // The output width fixes how the weight is split: 3·h rows for the joined query, key and
    // value, so h = 1152 gives 3456 rows and a weight of 3456·1152 elements yields inp 1152. The
    // last argument is only a lower bound; Encoder::forward later insists on exact widths.
    if (auto st = linear("attn_qkv.weight", "attn_qkv.bias", *h3, h, bk.qkv); !st) return st;
    if (auto st = linear("attn_out.weight", "attn_out.bias", h, h, bk.proj); !st) return st;
    if (auto st = linear("ffn_up.weight", "ffn_up.bias", ffn, h, bk.fc1); !st) return st;
    // The feed-forward widths mirror each other: fc1 goes from hidden to ffn, fc2 from ffn back to
    // hidden.
    return linear("ffn_down.weight", "ffn_down.bias", h, ffn, bk.fc2);
  }

  // A merger's tensors; `name` forms their names (fixed ones, or indexed deepstack ones).
  template <class Name>
  Status merger(Name&& name, const char* nw, const char* nb, const char* w1, const char* b1, const char* w2,
                const char* b2, Merger& m) {
    // Width of one merged vector: with merge 2 and hidden 1152 it is 4·1152 = 4608. It is both the
    // input and the output width of fc1, and the input width of fc2.
    auto mh = mul({enc.merge, enc.merge, enc.hidden});
    if (!mh) return fail(mh.error());
    char wb[kNameBuf], bb[kNameBuf];
    auto n = name(wb, nw);
    if (!n) return fail(n.error());
    // hidden is the smaller of the two allowed norm widths, so it serves as the minimum. The span
    // keeps the tensor's real size, by which apply_merger later tells a per-patch norm from one
    // over the merged vector.
    auto vw = flat(*n, enc.hidden);
    if (!vw) return fail(vw.error());
    m.nw = *vw;
    n = name(wb, nb);
    if (!n) return fail(n.error());
    // The bias must cover whichever width the weight turned out to have.
    auto vb = flat(*n, m.nw.size());
    if (!vb) return fail(vb.error());
    m.nb = *vb;
    auto wn = name(wb, w1);
    // When the first name fails, its error is carried into bn, so the one check below covers both
    // names. The same pattern repeats for fc2, whose names may overwrite the buffers because fc1
    // is already loaded.
    auto bn = wn ? name(bb, b1) : wn;
    if (!bn) return fail(bn.error());
    auto f1 = lin(*wn, *bn, *mh, *mh);
    if (!f1) return fail(f1.error());
    m.fc1 = *f1;
    wn = name(wb, w2);
    bn = wn ? name(bb, b2) : wn;
    if (!bn) return fail(bn.error());
    auto f2 = lin(*wn, *bn, enc.out_hidden, *mh);
    if (!f2) return fail(f2.error());
    m.fc2 = *f2;
    return {};
  }
};

// Two allocators are at work: gpa holds the short-lived patch slices, while all that the encoder
// keeps goes to enc.arena. The sizes are read and checked first, since the shapes of the tensors
// loaded after them follow from these values.
Status loadInto(std::pmr::memory_resource& gpa, const gguf::ModelFile& mf, Encoder& enc) {
  const gguf::Gguf& g = mf.gguf();
  static constexpr std::string_view kKeys[] = {
      "clip.vision.block_count",        "clip.vision.embedding_length", "clip.vision.attention.head_count",
      "clip.vision.feed_forward_length", "clip.vision.patch_size",       "clip.vision.spatial_merge_size",
      "clip.vision.projection_dim",     "clip.vision.image_size"};
  std::size_t v[8];
  // v[i] belongs to kKeys[i], so the order of the keys and the unpacking below must change
  // together. All eight keys are required.
  for (std::size_t i = 0; i < 8; ++i) {
    auto r = meta_usize(g, kKeys[i]);
    if (!r) return fail(r.error());
    v[i] = *r;
  }
  const std::size_t depth = v[0], hidden = v[1], heads = v[2], ffn = v[3], p = v[4], merge = v[5], out_hidden = v[6];
  // v[7] / p becomes grid_side, so an image smaller than one patch is refused as well; 768 / 16
  // gives a grid of 48. The zero checks come before hidden % heads, which could not be evaluated
  // with heads = 0.
  if (p == 0 || heads == 0 || hidden == 0 || merge == 0 || v[7] / (p ? p : 1) == 0 || ffn == 0 || out_hidden == 0 ||
      hidden % heads != 0) {
    return fail(Err::BadDimensions);
  }
  // Every block has tensors of its own.
  if (auto st = engine::counts::layersBacked(depth, g); !st) return st;
  std::span<const std::uint8_t> taps;
  // This key is optional: when it is absent or not a bool array, taps stays empty and the encoder
  // gets no deepstack mergers.
  if (const gguf::MetadataValue* t = g.metadata("clip.vision.is_deepstack_layers")) {
    if (auto a = t->as_bool_array()) taps = *a;
  }

  enc.depth = depth;
  enc.hidden = hidden;
  enc.heads = heads;
  enc.merge = merge;
  enc.out_hidden = out_hidden;
  enc.head_dim = hidden / heads;
  enc.grid_side = v[7] / p;
  Loader ld{mf, enc, ffn};

  // Patch embedding: the two temporal slices interleaved per channel.
  auto pp = mul({p, p});
  if (!pp) return fail(pp.error());
  // Elements in one temporal slice. With p = 16 and hidden = 1152 that is 1152·3·256 = 884736, and
  // the joined weight holds twice as many.
  auto slice = mul({hidden, 3, *pp});
  if (!slice) return fail(slice.error());
  auto pe_n = mul({*slice, 2});
  if (!pe_n) return fail(pe_n.error());
  // The slices come from gpa, not the arena, because a monotonic arena would hold on to them for
  // the encoder's whole life. Temp gives them back on every return path.
  auto s0 = flat_tensor(gpa, mf, "v.patch_embd.weight", *slice);
  if (!s0) return fail(s0.error());
  Temp t0{&gpa, *s0};
  auto s1 = flat_tensor(gpa, mf, "v.patch_embd.weight.1", *slice);
  if (!s1) return fail(s1.error());
  Temp t1{&gpa, *s1};
  Floats pe = arenaArray<float>(enc.arena, *pe_n);
  // Input values one slice contributes to an output row, 768 for p = 16. Neither this nor 2·row
  // can overflow, because the larger products slice and pe_n were checked above.
  const std::size_t row = 3 * *pp;
  for (std::size_t o = 0; o < hidden; ++o) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t t = 0; t < 2; ++t) {
        const float* src = (t == 0 ? t0.v : t1.v).data() + o * row + c * *pp;
        // Copies one channel plane of p² weights. For p = 16, c = 1 and t = 1 it goes from offset
        // 256 in a row of the second slice to offset 3·256 = 768 in the joined row, the input
        // order that pe expects.
        std::memcpy(pe.data() + o * 2 * row + (c * 2 + t) * *pp, src, *pp * sizeof(float));
      }
    }
  }
  auto pb = ld.flat("v.patch_embd.bias", hidden);
  if (!pb) return fail(pb.error());
  // The bias tensor may be longer than hidden; only its first hidden values are used.
  enc.pe = Linear{pe, pb->first(hidden), hidden, 2 * row};

  auto pos_n = mul({enc.grid_side, enc.grid_side, hidden});
  if (!pos_n) return fail(pos_n.error());
  auto pos = ld.flat("v.position_embd.weight", *pos_n);
  if (!pos) return fail(pos.error());
  enc.pos_embed = *pos;

  enc.blocks = arenaArray<Block>(enc.arena, depth);
  for (std::size_t l = 0; l < depth; ++l) {
    if (auto st = ld.block(l, enc.blocks[l]); !st) return st;
  }

  // These names are complete already, so the buffer stays untouched.
  auto fixed = [](std::span<char, kNameBuf>, const char* s) -> Result<std::string_view> { return s; };
  if (auto st = ld.merger(fixed, "v.post_ln.weight", "v.post_ln.bias", "mm.0.weight", "mm.0.bias", "mm.2.weight",
                          "mm.2.bias", enc.merger);
      !st) {
    return st;
  }

  std::size_t n_taps = 0;
  // Counting the set flags first gives the array its exact size; the arena cannot grow it later.
  for (std::uint8_t b : taps) n_taps += b != 0;
  enc.deepstack = arenaArray<Deepstack>(enc.arena, n_taps);
  std::size_t next = 0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    if (taps[i] == 0) continue;
    Deepstack& d = enc.deepstack[next++];
    // The position of the flag is the block index: flags 0, 1, 0, 1 give taps with idx 1 and 3.
    // Scanning upwards keeps idx increasing.
    d.idx = i;
    auto named = [i](std::span<char, kNameBuf> buf, const char* s) { return deepstack_name(buf, i, s); };
    if (auto st = ld.merger(named, "norm.weight", "norm.bias", "fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias",
                            d.m);
        !st) {
      return st;
    }
  }
  enc.rope_theta = 10000.0f;
  return {};
}

}  // namespace

Result<std::size_t> meta_usize(const gguf::Gguf& g, std::string_view key) {
  const gguf::MetadataValue* v = g.metadata(key);
  if (v == nullptr) return fail(Err::MissingMetadata);
  auto u = v->as_u32();
  if (!u) return fail(Err::MissingMetadata);
  return static_cast<std::size_t>(*u);
}

Result<Floats> flat_tensor(std::pmr::memory_resource& a, const gguf::ModelFile& mf, std::string_view name,
                           std::uint64_t need) {
  const gguf::TensorEntry* t = mf.gguf().tensor(name);
  if (t == nullptr) return fail(Err::MissingTensor);
  if (t->ty != gguf::GgmlType::F32 && t->ty != gguf::GgmlType::F16) return fail(Err::UnsupportedTensorType);
  const std::uint64_t n = t->element_count();
  if (n < need) return fail(Err::MissingTensor);
  // Nothing is allocated for an empty tensor, which Temp relies on when it skips an empty span.
  if (n == 0) return Floats{};
  if (n > SIZE_MAX / sizeof(float)) return fail(Err::OutOfMemory);
  float* out = nullptr;
  try {
    out = static_cast<float*>(a.allocate(n * sizeof(float), alignof(float)));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  const std::uint8_t* src = mf.tensor_data(*t);
  if (t->ty == gguf::GgmlType::F32) {
    std::memcpy(out, src, n * sizeof(float));
  } else {
    // F16 elements are two bytes wide, so element i starts at byte 2·i.
    for (std::uint64_t i = 0; i < n; ++i) out[i] = engine::quant::f16At(src, 2 * i);
  }
  return Floats{out, n};
}

Result<Linear> lin_tensor(std::pmr::memory_resource& arena, const gguf::ModelFile& mf, std::string_view wname,
                          std::string_view bname, std::size_t out, std::size_t min_inp) {
  if (out == 0) return fail(Err::BadDimensions);
  const gguf::TensorEntry* wt = mf.gguf().tensor(wname);
  if (wt == nullptr) return fail(Err::MissingTensor);
  // The division rounds down: 12 elements over 3 rows give inp 4, and a 13th element would go
  // unused.
  const std::uint64_t inp = wt->element_count() / out;
  if (inp < min_inp) return fail(Err::MissingTensor);
  // The bias is checked before the weight is allocated, because an arena cannot take single
  // allocations back.
  const gguf::TensorEntry* bt = mf.gguf().tensor(bname);
  if (bt == nullptr || bt->element_count() < out) return fail(Err::MissingTensor);
  auto w = flat_tensor(arena, mf, wname);
  if (!w) return fail(w.error());
  auto b = flat_tensor(arena, mf, bname, out);
  if (!b) return fail(b.error());
  // The bias is trimmed to out values, while the weight keeps its full span.
  return Linear{*w, b->first(out), out, static_cast<std::size_t>(inp)};
}

Result<std::string_view> blk_name(std::span<char, kNameBuf> buf, std::size_t d, std::string_view s) {
  return formatName(buf, "v.blk.%zu.%.*s", d, s);
}

Result<std::string_view> deepstack_name(std::span<char, kNameBuf> buf, std::size_t d, std::string_view s) {
  return formatName(buf, "v.deepstack.%zu.%.*s", d, s);
}

Result<std::unique_ptr<Encoder>> load_mmproj(std::pmr::memory_resource& gpa, std::string_view path) {
  auto mf = gguf::ModelFile::open(path);
  if (!mf) return fail(mf.error());
  try {
    // The arena draws on gpa, so gpa must outlive the encoder. If loading fails or throws, the
    // unique_ptr destroys the encoder and with it all that was loaded.
    auto enc = std::make_unique<Encoder>(gpa);
    if (auto st = loadInto(gpa, **mf, *enc); !st) return fail(st.error());
    mf->reset();  // closed before the encoder is handed out
    return enc;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::vision
