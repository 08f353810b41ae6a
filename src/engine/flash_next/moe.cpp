#include "engine/flash_next/moe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <memory>
#include <new>
#include <vector>

#include "engine/flash_next/matvec.h"
#include "engine/javamath.h"
#include "env.h"

namespace engine::flash_next {

MoePicks moeRoute(std::span<const float, kExperts> r) {
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : r)
    if (v > mx) mx = v;  // NaN is never taken
  std::array<float, kExperts> p;
  double sum = 0.0;
  for (std::size_t j = 0; j < kExperts; ++j) {
    p[j] = static_cast<float>(javamath::exp(static_cast<double>(r[j] - mx)));
    sum += static_cast<double>(p[j]);
  }
  for (float& v : p) v = static_cast<float>(static_cast<double>(v) / sum);

  MoePicks pk;
  std::array<bool, kExperts> used{};
  for (std::size_t k = 0; k < kExpertsUsed; ++k) {
    float best = -1.0f;
    std::size_t pick = 0;
    for (std::size_t j = 0; j < kExperts; ++j) {
      if (!used[j] && p[j] > best) {  // strictly: the lowest index wins a tie
        best = p[j];
        pick = j;
      }
    }
    used[pick] = true;
    pk.idx[k] = static_cast<std::uint32_t>(pick);
    pk.w[k] = best;
  }
  double wsum = 0.0;
  for (float w : pk.w) wsum += static_cast<double>(w);
  for (float& w : pk.w) w = static_cast<float>(static_cast<double>(w) / wsum);
  return pk;
}

void moeSwiglu(const float* g, const float* u, float* act, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double gd = static_cast<double>(g[i]);
    act[i] = static_cast<float>(gd / (1.0 + javamath::exp(-gd)) * static_cast<double>(u[i]));
  }
}

std::optional<std::string> dumpDir() {
  static std::once_flag once;
  static std::optional<std::string> dir;
  std::call_once(once, [] {
    std::string base = "/tmp";
    if (auto t = env::get("TMPDIR"); t && !t->empty() && t->size() < 3000) base = *t;
    std::string tmpl = base + "/orv-dump-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;  // mkdtemp makes it 0700
    dir = tmpl;
    stderrPrintf("[flash-next] debug dumps go to %s\n", tmpl.c_str());
  });
  return dir;
}

void dumpPrivate(const char* name, const void* data, std::size_t bytes) {
  const auto dir = dumpDir();
  if (!dir) return;
  const std::string path = *dir + "/" + name;
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, p + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

namespace {

// One slot's activation, made by whichever worker completes the slot's gate and up
// rows (the count of rows done reaches both products' rows): act = swiglu(gate, up)
// into the up buffer (the down projection's input), then its quantisation when the
// down projection takes the fused path.
struct SlotAct {
  std::atomic<std::size_t> done{0};
  std::size_t rows = 0;
  const float* gate = nullptr;
  float* act = nullptr;  // the up rows, then the activation
  RowJob* down = nullptr;
  QAct* q = nullptr;
};

void slotRowsDone(void* ctx, std::size_t s, std::size_t e) {
  auto* a = static_cast<SlotAct*>(ctx);
  // acq_rel: the last worker sees every other worker's gate and up rows.
  if (a->done.fetch_add(e - s, std::memory_order_acq_rel) + (e - s) != a->rows) return;
  moeSwiglu(a->gate, a->act, a->act, kExpertW);
  if (a->q) quantiseFor(*a->down, *a->q);
}

}  // namespace

Status moeBlock(const Model& m, std::size_t l, std::span<const float> in, std::span<float> out) {
  if (in.size() != kHidden || out.size() != kHidden) return fail(Err::BadDimensions);
  try {
    std::array<float, kExperts> r;
    if (auto st = matvecDeq(m, tname(l, "ffn_gate_inp.weight"), in, r); !st) return st;
    const MoePicks pk = moeRoute(r);

    const bool dump = l == 0 && env::get("ORV_FNX_MOE").has_value();
    if (dump) {
      dumpPrivate("ours_moe.mixed", in.data(), kHidden * sizeof(float));
      dumpPrivate("ours_moe.idx", pk.idx.data(), sizeof pk.idx);
      dumpPrivate("ours_moe.wts", pk.w.data(), sizeof pk.w);
    }

    // The picked experts and the shared expert (slot 10) in two batches: every gate and
    // up projection, then every down projection, each batch one parallel region.
    constexpr std::size_t kSlots = kExpertsUsed + 1;
    auto qa = std::make_unique<QAct>();
    qa->set(in.data(), kHidden);
    std::vector<float> buf(kSlots * (2 * kExpertW + kHidden));  // per slot: gate, up (then act), down
    auto gate = [&](std::size_t k) { return std::span<float>(buf.data() + k * 2 * kExpertW, kExpertW); };
    auto up = [&](std::size_t k) { return std::span<float>(buf.data() + k * 2 * kExpertW + kExpertW, kExpertW); };
    auto down = [&](std::size_t k) {
      return std::span<float>(buf.data() + kSlots * 2 * kExpertW + k * kHidden, kHidden);
    };

    const std::string g_name = tname(l, "ffn_gate_exps.weight"), u_name = tname(l, "ffn_up_exps.weight"),
                      d_name = tname(l, "ffn_down_exps.weight"), gs_name = tname(l, "ffn_gate_shexp.weight"),
                      us_name = tname(l, "ffn_up_shexp.weight"), ds_name = tname(l, "ffn_down_shexp.weight");
    // The down projections take the activations; where their type has a fused kernel
    // each activation gets its own quantisation, as a lone product would. Both happen
    // inside the gate and up region: the worker that finishes the last rows of a slot's
    // gate and up products computes that slot's activation (and its quantisation) while
    // the others go on with the remaining rows.
    std::array<RowJob, kSlots> downs;
    std::size_t n_fused = 0;
    for (std::size_t k = 0; k < kSlots; ++k) {
      const bool sh = k == kExpertsUsed;
      auto d = rowJob(m, sh ? ds_name : d_name, sh ? 0 : pk.idx[k], up(k), nullptr, down(k));
      if (!d) return fail(d.error());
      downs[k] = *d;
      n_fused += fusedOk(d->t, d->in) ? 1 : 0;
    }
    std::vector<QAct> act_q(n_fused);
    std::array<SlotAct, kSlots> acts;
    std::array<RowJob, 2 * kSlots> jobs;
    for (std::size_t k = 0, q = 0; k < kSlots; ++k) {
      const bool sh = k == kExpertsUsed;
      const std::size_t j = sh ? 0 : pk.idx[k];
      auto g = rowJob(m, sh ? gs_name : g_name, j, in, qa.get(), gate(k));
      if (!g) return fail(g.error());
      auto u = rowJob(m, sh ? us_name : u_name, j, in, qa.get(), up(k));
      if (!u) return fail(u.error());
      acts[k].rows = g->rows + u->rows;
      acts[k].gate = gate(k).data();
      acts[k].act = up(k).data();
      acts[k].down = &downs[k];
      acts[k].q = fusedOk(downs[k].t, downs[k].in) ? &act_q[q++] : nullptr;
      jobs[2 * k] = *g;
      jobs[2 * k + 1] = *u;
      jobs[2 * k].done = jobs[2 * k + 1].done = slotRowsDone;
      jobs[2 * k].done_ctx = jobs[2 * k + 1].done_ctx = &acts[k];
    }
    runJobs(m, jobs);
    runJobs(m, downs);

    std::fill(out.begin(), out.end(), 0.0f);
    for (std::size_t k = 0; k < kExpertsUsed; ++k) {
      const float w = pk.w[k];
      const std::span<const float> dk = down(k);
      for (std::size_t i = 0; i < kHidden; ++i) out[i] = w * dk[i] + out[i];
    }

    // The shared expert's gate: a dot product of the input with one stored vector.
    std::vector<float> v(kHidden);
    if (auto st = deqVec(m, tname(l, "ffn_gate_inp_shexp.weight"), v); !st) return st;
    double s = 0.0;
    for (std::size_t i = 0; i < kHidden; ++i) s += static_cast<double>(v[i]) * static_cast<double>(in[i]);
    const float sg = static_cast<float>(1.0 / (1.0 + javamath::exp(-s)));
    const std::span<const float> ds = down(kExpertsUsed);
    for (std::size_t i = 0; i < kHidden; ++i) out[i] = sg * ds[i] + out[i];

    if (dump) {
      dumpPrivate("ours_moe.out", out.data(), kHidden * sizeof(float));
      dumpPrivate("ours_moe.sharedgate", &sg, sizeof sg);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::flash_next
