/*
 * Builds an AudioTower from a gguf model file: metadata is checked first, then the weights are
 * read, the front end's tables computed and the linears packed if packing is enabled. The order
 * matters, since the block loader reads the sizes set from metadata, the output projection takes
 * its width from the length of the bias, and the vector tables are rearranged from the trig table
 * and the filter bank. Failures come back as error codes, with allocation exceptions turned into
 * OutOfMemory at the public entry. The chunk counts, the relative-position table, the packed size
 * and the teardown are here too.
 */
#include "engine/gemma4/audio_tower.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/counts.h"
#include "engine/dense.h"
#include "engine/quant.h"
#include "media/libmath.h"

namespace engine::gemma4_towers {

namespace lm = media::libmath;

namespace {

// "clip.audio." + key as a 64-bit integer (any integer type, or a bool); none when
// absent or of another type.
std::optional<std::int64_t> intKey(const gguf::ModelFile& mf, std::string_view key) {
  std::string k = "clip.audio.";
  k.append(key);
  // A prefixed key of 64 characters or more is treated as absent, without a lookup.
  if (k.size() >= 64) return std::nullopt;
  const gguf::MetadataValue* v = mf.gguf().metadata(k);
  if (v == nullptr) return std::nullopt;
  return v->as_i64();
}

// The named tensor as f32 with at least `count` values (else BadDimensions).
Status readAtLeast(const gguf::ModelFile& mf, const std::string& name, std::size_t count, std::vector<float>& out) {
  if (name.size() > TowerOps::kNameMax) return fail(Err::MissingTensor);
  auto v = dense::DenseModel::dequantTensor(mf, name);
  if (!v) return fail(v.error());
  // A longer tensor is accepted and kept whole, not cut to count. loadInner relies on this for
  // out_bias, where it asks for 1 value and takes head_mid from the real length.
  if (v->size() < count) return fail(Err::BadDimensions);
  out = std::move(*v);
  return {};
}

Status linear(const gguf::ModelFile& mf, const std::string& base, std::size_t out, std::size_t in, CW& dst) {
  auto r = AudioTower::cw(mf, base, out, in);
  if (!r) return fail(r.error());
  dst = std::move(*r);
  return {};
}

Status loadBlock(const gguf::ModelFile& mf, const AudioTower& t, std::size_t i, ABlock& b) {
  // Reads t.n_embd, t.ffn and t.hd, so the caller must have set them. The first failure returns at
  // once and leaves b partly filled; loadInner then drops the whole tower.
  const std::string p = "a.blk." + std::to_string(i);
  const std::size_t n = t.n_embd, f = t.ffn;
  // Needed only for the relative-position table; freed when this block is done.
  CW k_rel;
  if (auto s = linear(mf, p + ".attn_k_rel", n, n, k_rel); !s) return s;
  auto vec = [&](const char* suffix, std::size_t count, std::vector<float>& out) {
    return readAtLeast(mf, p + suffix, count, out);
  };
  auto lin = [&](const char* suffix, std::size_t out, std::size_t in, CW& dst) {
    return linear(mf, p + suffix, out, in, dst);
  };
  if (auto s = vec(".ffn_norm.weight", n, b.ffn_norm); !s) return s;
  if (auto s = lin(".ffn_up", f, n, b.ffn_up); !s) return s;
  if (auto s = lin(".ffn_down", n, f, b.ffn_down); !s) return s;
  if (auto s = vec(".ffn_post_norm.weight", n, b.ffn_post); !s) return s;
  if (auto s = vec(".attn_pre_norm.weight", n, b.attn_pre); !s) return s;
  if (auto s = lin(".attn_q", n, n, b.q); !s) return s;
  if (auto s = lin(".attn_k", n, n, b.k); !s) return s;
  if (auto s = lin(".attn_v", n, n, b.v); !s) return s;
  if (auto s = lin(".attn_out", n, n, b.o); !s) return s;
  if (auto s = vec(".per_dim_scale.weight", t.hd, b.per_dim_scale); !s) return s;
  // Only the product of the sinusoids and k_rel is kept, kRelRows rows of n values, so k_rel
  // itself isn't needed after loading.
  b.rel.assign(AudioTower::kRelRows * n, 0.0f);
  AudioTower::relTable(n, k_rel.w.data(), b.rel.data());
  if (auto s = vec(".attn_post_norm.weight", n, b.attn_post); !s) return s;
  if (auto s = vec(".conv_norm.weight", n, b.conv_pre_norm); !s) return s;
  if (auto s = lin(".conv_pw1", 2 * n, n, b.pw1); !s) return s;
  if (auto s = vec(".conv_dw.weight", 5 * n, b.dw); !s) return s;
  if (auto s = vec(".norm_conv.weight", n, b.conv_post_norm); !s) return s;
  if (auto s = lin(".conv_pw2", n, n, b.pw2); !s) return s;
  if (auto s = vec(".ffn_norm_1.weight", n, b.ffn_norm_1); !s) return s;
  if (auto s = lin(".ffn_up_1", f, n, b.ffn_up_1); !s) return s;
  if (auto s = lin(".ffn_down_1", n, f, b.ffn_down_1); !s) return s;
  if (auto s = vec(".ffn_post_norm_1.weight", n, b.ffn_post_1); !s) return s;
  return vec(".ln2.weight", n, b.ln2);
}

// The HTK mel filter bank: 128 triangles of peak 1 over 130 points from 0 to 8000 Hz,
// weighted at the 257 bin frequencies 31.25 k Hz; no area normalisation.
void melBank(std::vector<float>& out) {
  out.assign(AudioTower::kMel * AudioTower::kBins, 0.0f);
  double f[130];
  for (int i = 0; i < 130; ++i) {
    // Points are evenly spaced in mel and then turned into Hz: i = 0 gives 0 and i = 129 gives
    // about 8000.
    const double m = static_cast<double>(i) * 2840.023046708319 / 129.0;
    f[i] = 700.0 * (lm::pow(10.0, m / 2595.0) - 1.0);
  }
  for (std::size_t m = 0; m < AudioTower::kMel; ++m) {
    // Triangle m spans points m to m + 2, so neighbours overlap and the last one, m = 127, ends at
    // f[129]. That is why 128 filters need 130 points.
    const double lo = f[m], c = f[m + 1], hi = f[m + 2];
    // The floor keeps the divisions below finite if two points coincide.
    const double d1 = std::max(c - lo, 1e-30), d2 = std::max(hi - c, 1e-30);
    for (std::size_t k = 0; k < AudioTower::kBins; ++k) {
      const double F = 31.25 * static_cast<double>(k);
      double w = 0.0;
      // The centre belongs to the rising side, so F == c gives exactly 1 and is not counted twice.
      if (lo <= F && F <= c) w = (F - lo) / d1;
      else if (c < F && F <= hi) w = (hi - F) / d2;
      out[m * AudioTower::kBins + k] = static_cast<float>(w);
    }
  }
}

// A periodic Hann window of 320 samples at the start of a 512-sample frame.
void hannWindow(std::vector<float>& out) {
  // The 192 values after the window stay 0. melBlock finds such zeroed tails and leaves them out
  // of its sums.
  out.assign(AudioTower::kFrame, 0.0f);
  for (std::size_t n = 0; n < 320; ++n)
    out[n] = 0.5f - 0.5f * lm::cosf(static_cast<float>(n) * 6.2831855f / 320.0f);
}

// cos and sin of 2 pi k / 512 for k = 0..511.
void trigTable(std::vector<float>& out) {
  // Cosines fill the first kFrame entries and sines the second, the layout that bins and
  // vectorTables index with an offset of N.
  out.assign(2 * AudioTower::kFrame, 0.0f);
  for (std::size_t k = 0; k < AudioTower::kFrame; ++k) {
    const double th = static_cast<double>(k) * 6.283185307179586 * (1.0 / 512.0);
    out[k] = static_cast<float>(lm::cos(th));
    out[AudioTower::kFrame + k] = static_cast<float>(lm::sin(th));
  }
}

void vectorTables(AudioTower& t) {
  // Needs trig and mel_filters to be filled already. A non-empty dft_tab is also what lets
  // melChunk choose the vector form.
  constexpr std::size_t N = AudioTower::kFrame, K = AudioTower::kBins, C = AudioTower::kDftCols;
  t.dft_tab.assign(N * C, 0.0f);
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t k = 0; k < K; ++k) {
      // The same index that bins reaches by stepping k and wrapping: for k = 200, j = 3 gives 600
      // % 512 = 88, as does 0, 200, 400, 88. Both forms therefore multiply by identical table
      // values.
      const std::size_t idx = (j * k) % N;
      t.dft_tab[j * C + k] = t.trig[idx];
      t.dft_tab[j * C + C / 2 + k] = t.trig[N + idx];
    }
  // Transposed to one row per bin, so the vector sum can advance all the filters together as it
  // walks the bins.
  t.mel_bank_t.assign(K * AudioTower::kMel, 0.0f);
  for (std::size_t m = 0; m < AudioTower::kMel; ++m)
    for (std::size_t k = 0; k < K; ++k) t.mel_bank_t[k * AudioTower::kMel + m] = t.mel_filters[m * K + k];
}

// The packed linears in pack order; T is AudioTower or const AudioTower.
template <class T, class F>
void forEachPacked(T& t, F&& f) {
  // packAll and packedBytes both walk this list, so a linear added here is packed and counted
  // alike. inp_proj is left out because convPass1 runs it through mvRows.
  f(t.out_proj);
  f(t.mm);
  for (auto& b : t.blocks)
    for (auto* w : {&b.q, &b.k, &b.v, &b.o, &b.ffn_up, &b.ffn_down, &b.ffn_up_1, &b.ffn_down_1, &b.pw1, &b.pw2}) f(*w);
}

Status packAll(AudioTower& t) {
  bool ok = true;
  Status st;
  forEachPacked(t, [&](CW& w) {
    // The walk can't be stopped early, so after an error the remaining linears are skipped here. A
    // false result from packCW is not an error: loading goes on, but packs_ok ends up false and
    // the whole tower uses the unpacked path.
    if (!st) return;
    auto r = packCW(w);
    if (!r) st = fail(r.error());
    else ok = ok && *r;
  });
  if (!st) return st;
  t.packs_ok = ok;
  return {};
}

Result<std::unique_ptr<AudioTower>> loadInner(const gguf::ModelFile& mf) {
  const gguf::MetadataValue* ty = mf.gguf().metadata("clip.audio.projector_type");
  const auto type = ty ? ty->as_str() : std::nullopt;
  if (!type) return fail(Err::MissingMetadata);
  if (*type != "gemma4a") return fail(Err::UnsupportedProjector);
  auto t = std::make_unique<AudioTower>();

  const auto n_embd = intKey(mf, "embedding_length");
  if (!n_embd) return fail(Err::MissingMetadata);
  const auto n_head = intKey(mf, "attention.head_count");
  if (!n_head) return fail(Err::MissingMetadata);
  const auto ffn = intKey(mf, "feed_forward_length");
  if (!ffn) return fail(Err::MissingMetadata);
  const auto n_blk = intKey(mf, "block_count");
  if (!n_blk) return fail(Err::MissingMetadata);
  // Only its presence is checked; out_dim comes from the size of the mm tensor further down.
  if (!intKey(mf, "projection_dim")) return fail(Err::MissingMetadata);
  if (const auto bins = intKey(mf, "num_mel_bins"); bins && *bins != 128) return fail(Err::UnsupportedProjector);
  // The front end flattens 32 channels x 32 frequency steps: no other width can work.
  if (*n_embd != static_cast<std::int64_t>(AudioTower::kWidth)) return fail(Err::BadDimensions);
  // The sign of n_head is tested before the remainder, which avoids dividing by zero, and negative
  // sizes are refused before the casts to size_t. Zero blocks are allowed.
  if (*n_head <= 0 || *n_embd % *n_head != 0 || *ffn <= 0 || *n_blk < 0) return fail(Err::BadDimensions);
  // The block count comes from the file, so it is checked against the file's contents before it
  // sizes blocks.
  if (auto s = counts::layersBacked(static_cast<std::uint64_t>(*n_blk), mf.gguf()); !s) return fail(s.error());
  t->n_embd = static_cast<std::size_t>(*n_embd);
  t->n_head = static_cast<std::size_t>(*n_head);
  t->hd = t->n_embd / t->n_head;
  t->ffn = static_cast<std::size_t>(*ffn);
  t->n_blk = static_cast<std::size_t>(*n_blk);
  t->eps = 1e-6f;
  const std::size_t n = t->n_embd;

  if (auto s = readAtLeast(mf, "a.conv1d.0.weight", 128 * 9, t->conv0); !s) return fail(s.error());
  if (auto s = readAtLeast(mf, "a.conv1d.0.norm.weight", 128, t->conv0_norm); !s) return fail(s.error());
  if (auto s = readAtLeast(mf, "a.conv1d.1.weight", 32 * 128 * 9, t->conv1); !s) return fail(s.error());
  if (auto s = readAtLeast(mf, "a.conv1d.1.norm.weight", 32, t->conv1_norm); !s) return fail(s.error());
  if (auto s = linear(mf, "a.input_projection", n, n, t->inp_proj); !s) return fail(s.error());

  t->blocks.resize(t->n_blk);
  for (std::size_t i = 0; i < t->n_blk; ++i)
    if (auto s = loadBlock(mf, *t, i, t->blocks[i]); !s) return fail(s.error());

  // Asking for at least one value keeps head_mid above 0, which the remainder and division by it
  // below depend on.
  if (auto s = readAtLeast(mf, "a.pre_encode.out.bias", 1, t->out_bias); !s) return fail(s.error());
  t->head_mid = t->out_bias.size();
  if (auto s = linear(mf, "a.pre_encode.out", t->head_mid, n, t->out_proj); !s) return fail(s.error());

  // Optional: absent, unreadable or too short for head_mid leaves it out.
  if (auto v = dense::DenseModel::dequantTensor(mf, "mm.a.soft_emb_norm.weight"); v && v->size() >= t->head_mid)
    t->soft_emb_norm = std::move(*v);

  const gguf::TensorEntry* mmw = mf.gguf().tensor("mm.a.input_projection.weight");
  if (mmw == nullptr) return fail(Err::MissingTensor);
  // The output width is derived from the element count: with head_mid 1024, a tensor of 2621440
  // elements gives out_dim 2560.
  const std::uint64_t e = mmw->element_count();
  if (e == 0 || e % t->head_mid != 0) return fail(Err::BadDimensions);
  t->out_dim = static_cast<std::size_t>(e / t->head_mid);
  if (auto s = linear(mf, "mm.a.input_projection", t->out_dim, t->head_mid, t->mm); !s) return fail(s.error());

  melBank(t->mel_filters);
  hannWindow(t->hann);
  trigTable(t->trig);
  vectorTables(*t);

  t->packs_ok = false;
  if (gemma4_pack::mediaPacksEnabled())
    if (auto s = packAll(*t); !s) return fail(s.error());
  return t;
}

}  // namespace

ChunkCounts ChunkCounts::of(std::size_t n) {
  ChunkCounts c;
  // The early return also keeps the unsigned n - 161 from wrapping.
  if (n <= AudioTower::kHop) return c;
  // 16000 samples give F = 98, so 99 frames, then t1 = 50 and t2 = 25. These must match the
  // halvings in convPass0 and convPass1, since encodeChunk sizes its work and output by t2.
  const std::size_t F = (n - 161) / 160;
  c.frames = F + 1;
  c.t1 = F / 2 + 1;
  c.t2 = F / 4 + 1;
  return c;
}

Result<std::unique_ptr<AudioTower>> AudioTower::load(const gguf::ModelFile& mf) {
  // Vector and tower allocations in loadInner throw; callers see one error code instead, and the
  // unique_ptr frees what was built so far.
  try {
    return loadInner(mf);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

void AudioTower::relTable(std::size_t n, const float* W, float* rel) {
  const std::size_t half = n / 2;
  // Taking at least 2 before subtracting keeps the divisor at 1 or more for tiny widths.
  const double inc = 9.210340371976184 / static_cast<double>(std::max<std::size_t>(half, 2) - 1);
  std::vector<float> s(n, 0.0f);  // an odd width leaves its last value 0
  for (std::size_t r = 0; r < kRelRows; ++r) {
    for (std::size_t j = 0; j < half; ++j) {
      // Row r is the position. The factor falls from 1 at j = 0 to about 0.0001 at the last j, and
      // row 0 is all sin 0 = 0 and cos 0 = 1.
      const float a = static_cast<float>(static_cast<double>(r) * std::exp(-static_cast<double>(j) * inc));
      s[j] = lm::sinf(a);
      s[half + j] = lm::cosf(a);
    }
    // Each output is row o of W, n floats long, dotted with the sinusoids, so W must hold n * n
    // values.
    for (std::size_t o = 0; o < n; ++o) rel[r * n + o] = quant::dot(s.data(), W + o * n, n);
  }
}

std::size_t AudioTower::packedBytes() const {
  std::size_t total = 0;
  forEachPacked(*this, [&](const CW& w) { total += packBytes(w); });
  return total;
}

void AudioTower::deinit() {
  // Moving a fresh tower in releases the old vectors' storage, which clear() would keep, and
  // resets the sizes and flags with them.
  AudioTower empty;
  *this = std::move(empty);
}

}  // namespace engine::gemma4_towers
