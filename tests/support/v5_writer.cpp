/*
 * Generates sample models and serialises them field by field into little-endian bytes. make_model
 * fills in keywords and users and ends with refresh_pairs, which derives the user-side tables from
 * the association table; make_ensemble only renames keywords and sets a flag. write computes the
 * positions of the leading sections before it emits anything, so its size formulas have to match
 * what the later code appends. It also records file offsets of named fields in File::at, which a
 * caller can pass to put16 or put32 to patch a finished file.
 */
#include "support/v5_writer.h"

#include <string.h>

namespace v5w {
namespace {

// Rounds x up to a multiple of m, which may be any non-zero value, not just a power of two: up(13,
// 4) is 16.
size_t up(size_t x, size_t m) { return (x + m - 1) / m * m; }

// Little-endian appender over the body bytes.
struct Out {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    // Alignment counts from start rather than from the beginning of the body, so a gap in front of
    // a section does not change the padding inside it.
    void padTo(size_t start, size_t m) { zeros(up(b.size() - start, m) - (b.size() - start)); }
    void u16s(const std::vector<uint16_t>& v) {
        for (uint16_t x : v) u16(x);
    }
    void i16s(const std::vector<int16_t>& v) {
        for (int16_t x : v) u16(static_cast<uint16_t>(x));
    }
    // Writes exactly n bytes: a longer string is cut and a shorter one filled with zeros, so the
    // field keeps the width announced in the file even when that is overridden.
    void bytes(const std::string& s, size_t n) {
        for (size_t i = 0; i < n; ++i) u8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    }
};

std::string namesBlob(const std::vector<std::string>& names, std::vector<uint16_t>* lengths) {
    std::string blob;
    for (const std::string& n : names) {
        blob += n;
        blob.push_back('\0');
        // The length counts the terminator, so alice gives 6.
        lengths->push_back(static_cast<uint16_t>(n.size() + 1));
    }
    return blob;
}

// Collects one value per keyword in keyword order. Signed values keep their bit pattern through
// the cast: -2000 is written as 0xF830.
template <class F>
std::vector<uint16_t> perKeyword(const Model& m, F f) {
    std::vector<uint16_t> v;
    for (const Keyword& k : m.keywords) v.push_back(static_cast<uint16_t>(f(k)));
    return v;
}

uint32_t sum(const std::vector<uint32_t>& v) {
    uint32_t s = 0;
    for (uint32_t x : v) s += x;
    return s;
}

// Rows of `n` Gaussians of dimension d padded to r4(d), zero at row end.
std::vector<int16_t> rows(size_t n, size_t d, int seed) {
    std::vector<int16_t> v;
    for (size_t g = 0; g < n; ++g) {
        for (size_t i = 0; i < up(d, 4); ++i) {
            // The sum is unsigned, so values below 1000 wrap in the subtraction and the cast
            // brings them back as negatives: seed 1 with g = i = 0 gives 131 - 1000 = -869. The
            // range is -1000 to 999.
            v.push_back(i < d ? static_cast<int16_t>((seed * 131 + g * 37 + i * 11) % 2000 - 1000) : 0);
        }
    }
    return v;
}

}  // namespace

void File::put16(size_t off, uint16_t v) {
    put8(off, static_cast<uint8_t>(v));
    put8(off + 1, static_cast<uint8_t>(v >> 8));
}

void File::put32(size_t off, uint32_t v) {
    put16(off, static_cast<uint16_t>(v));
    put16(off + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t File::get16(size_t off) const {
    return static_cast<uint16_t>(bytes.at(off) | (bytes.at(off + 1) << 8));
}

// Rebuilds the tables that depend on association and overwrites edits made to them; call it again
// after changing keywords, users, association, user_levels or user_dim. With K = U = 2 and
// association 1, 0, 0, 1 the pair states are 2 and 4, the impostor states 3, 5, 0, 1 and the
// impostor flags 1, 0, 0, 1, 1, 1, for 2 + 2 * 2 = 6 user states.
void refresh_pairs(Model& m) {
    const size_t K = m.keywords.size(), U = m.users.size();
    // Laid out user by user with K entries each. Resizing keeps values at their flat index, so
    // after a change in the number of keywords the caller has to refill the table.
    m.association.resize(U * K, 0);
    size_t A = 0;
    for (uint16_t a : m.association) A += a != 0;
    // User states: background state k for keyword k, then per pair its user
    // and impostor states.
    m.pair_states.clear();
    m.impostor_states.clear();
    m.impostor_flags.assign((U + 1) * K, 0);
    std::vector<uint16_t> pairImpostor;
    for (size_t i = 0; i < U * K; ++i) {
        if (m.association[i] == 0) continue;
        // Read before the push, so size() is the number of pairs already placed; each pair takes
        // two consecutive indices after the K background states.
        uint16_t base = static_cast<uint16_t>(K + 2 * m.pair_states.size());
        m.pair_states.push_back(base);
        pairImpostor.push_back(static_cast<uint16_t>(base + 1));
        m.impostor_flags[i] = 1;
    }
    m.impostor_states = pairImpostor;
    for (size_t k = 0; k < K; ++k) {
        m.impostor_flags[U * K + k] = 1;
        m.impostor_states.push_back(static_cast<uint16_t>(k));
    }
    m.update_counters.assign(A, 3);
    m.user_thresholds.clear();
    for (size_t a = 0; a < A; ++a) {
        for (size_t l = 0; l < m.user_levels; ++l) m.user_thresholds.push_back(static_cast<int16_t>(a * 100 + l));
    }
    const size_t Nu = K + 2 * A;
    m.user_counts.assign(Nu, 2);
    const size_t Gu = 2 * Nu;
    m.weight_gconst.clear();
    for (size_t g = 0; g < Gu; ++g) m.weight_gconst.push_back(static_cast<int32_t>(-1000 - 7 * g));
    m.means = rows(Gu, m.user_dim, 3);
    m.invvar = rows(Gu, m.user_dim, 5);
}

// K may be at most 3 and U at most 2, the sizes of the name tables. Every keyword gets three
// states, five list entries and ten duration scores.
Model make_model(int K, int U) {
    static const char* const kwNames[] = {"hey tavrik", "ok sound", "wake up"};
    static const char* const userNames[] = {"alice", "bob"};
    Model m;
    // Running offsets over all keywords, because write joins the per-keyword arrays into one array
    // per field and the indices stored here count through the joined array.
    uint16_t stateBase = 0, listBase = 0, durBase = 0;
    for (int k = 0; k < K; ++k) {
        Keyword kw;
        kw.name = kwNames[k];
        kw.min_len = static_cast<uint16_t>(10 + k);
        kw.max_len = static_cast<uint16_t>(100 + k);
        kw.locale = static_cast<uint16_t>(0x409 + k);
        for (int l = 0; l < m.levels; ++l) kw.thresholds.push_back(static_cast<int16_t>(1000 + 10 * l + k));
        kw.rejection_confidence = static_cast<int16_t>(-2000 - k);
        // Lists: an unused entry, an empty list (state 0 has no predecessor
        // and starts from the filler), a list of two (state 2).
        kw.prev_lists = {0, 0, 2, static_cast<int16_t>(stateBase), static_cast<int16_t>(stateBase + 1)};
        const int8_t mins[3] = {-2, 1, 2};
        const uint8_t maxs[3] = {4, 3, 5};
        // A negative value points to a list: its magnitude is the index of the list's length
        // entry. For k = 1, with stateBase 3 and listBase 5, the three values are -6, 3 and -7.
        const int16_t prevs[3] = {static_cast<int16_t>(-(listBase + 1)), static_cast<int16_t>(stateBase),
                                  static_cast<int16_t>(-(listBase + 2))};
        for (int j = 0; j < 3; ++j) {
            State s;
            s.prev = prevs[j];
            s.min_dur = mins[j];
            s.max_dur = maxs[j];
            s.dur_offset = durBase;
            s.phys = static_cast<uint16_t>(3 * k + j);
            // Number of durations from |min_dur| to max_dur inclusive, one score each: 4 - 2 + 1 =
            // 3, then 3 and 4, so the next keyword's scores begin 10 further on.
            int span = maxs[j] - (mins[j] < 0 ? -mins[j] : mins[j]) + 1;
            for (int d = 0; d < span; ++d) kw.duration_scores.push_back(static_cast<int16_t>(-8 * (d + 1) - j));
            durBase = static_cast<uint16_t>(durBase + span);
            kw.states.push_back(s);
        }
        kw.end_states = {static_cast<uint16_t>(stateBase + 2)};
        // Odd keywords have two end states; inserting in front keeps them ascending, as in 4, 5
        // for k = 1.
        if (k % 2 == 1) kw.end_states.insert(kw.end_states.begin(), static_cast<uint16_t>(stateBase + 1));
        for (int c = 0; c < k; ++c) {
            std::array<uint16_t, 8> cp{};
            cp[0] = static_cast<uint16_t>(stateBase + c);
            for (int i = 1; i < 8; ++i) cp[i] = static_cast<uint16_t>(100 * c + i);
            kw.checkpoints.push_back(cp);
        }
        kw.rejection_filler = static_cast<int16_t>(300 + k);
        // The filler state shared by the keywords follows the 3 * K keyword states, hence N = 3 *
        // K + 1 below.
        kw.filler_phys = {static_cast<uint16_t>(3 * K)};
        kw.end.window = static_cast<int16_t>(10 + k);
        kw.end.peak = static_cast<uint8_t>(5 + k);
        kw.rejection_window = static_cast<uint16_t>(20 + k);
        for (int i = 0; i < 8; ++i) kw.seeds[i] = (k + 1) * 1000000 + i * (i % 2 ? -1 : 1);
        m.keywords.push_back(kw);
        stateBase = static_cast<uint16_t>(stateBase + 3);
        listBase = static_cast<uint16_t>(listBase + 5);
    }
    const size_t N = 3 * K + 1;
    for (size_t s = 0; s < N; ++s) m.kw_counts.push_back(1 + s % 2);
    m.kw_params = rows(sum(m.kw_counts), m.kw_dim, 1);
    for (int u = 0; u < U; ++u) m.users.push_back(userNames[u]);
    m.association.assign(static_cast<size_t>(U * K), 0);
    for (int u = 0; u < U; ++u) {
        for (int k = 0; k < K; ++k) m.association[u * K + k] = (u + k) % 2 == 0;
    }
    refresh_pairs(m);
    return m;
}

// Every keyword after the first is named after it with a two-digit index, as in hey tavrik#ESB#01;
// the digits hold for fewer than 100 keywords.
void make_ensemble(Model& m) {
    m.ensemble = 1;
    for (size_t k = 1; k < m.keywords.size(); ++k) {
        m.keywords[k].name = m.keywords[0].name + "#ESB#" + static_cast<char>('0' + k / 10) +
                             static_cast<char>('0' + k % 10);
    }
}

File write(const Model& m) {
    File f;
    Out o;
    const size_t K = m.keywords.size(), U = m.users.size();
    // The 12-byte file header is put in front at the end, so it is added here to give offsets into
    // the finished file.
    auto mark = [&](const char* name) { f.at[name] = 12 + o.b.size(); };

    std::vector<uint16_t> kwLengths, userLengths;
    std::vector<std::string> kwNames;
    for (const Keyword& k : m.keywords) kwNames.push_back(k.name);
    const std::string kwBlob = namesBlob(kwNames, &kwLengths);
    const std::string userBlob = namesBlob(m.users, &userLengths);
    const uint16_t ks = m.ks_override ? m.ks : static_cast<uint16_t>(up(kwBlob.size(), 4));
    const uint16_t us = m.us_override ? m.us : static_cast<uint16_t>(up(userBlob.size(), 4));
    uint16_t active = 0;
    for (uint16_t a : m.association) active = static_cast<uint16_t>(active + a);
    if (m.active_override) active = m.active;

    // Section positions, computed up front for the body header.
    const size_t N = m.kw_counts.size(), Nu = m.user_counts.size();
    const size_t cfgOff = 28 + m.gap_config;
    const size_t kpsOff = cfgOff + 40 + m.gap[0];
    // 16 header bytes, the counts padded to 8 and two bytes per parameter. A field added to the
    // section below has to be added here too, or the later offsets in the body header point to the
    // wrong place.
    const size_t kpsLen = 16 + up(4 * N, 8) + 2 * m.kw_params.size();
    const size_t upsOff = kpsOff + kpsLen + m.gap[1];
    const size_t upsLen = 16 + up(4 * Nu, 8) + 4 * up(m.weight_gconst.size(), 4) + 2 * m.means.size() +
                          2 * m.invvar.size();
    const size_t kmOff = upsOff + upsLen + m.gap[2];

    mark("body");
    o.u32(m.feature_kind);
    o.u32(static_cast<uint32_t>(cfgOff));
    o.u32(static_cast<uint32_t>(kpsOff));
    o.u32(static_cast<uint32_t>(upsOff));
    o.u32(static_cast<uint32_t>(kmOff));
    // The keyword model's length is not worked out in advance, so this word is filled in once the
    // user model's position is known.
    const size_t umOffPos = o.b.size();
    o.u32(0);  // user model offset, patched below
    o.u32(m.reserved_word);

    o.zeros(m.gap_config);
    mark("config");
    o.u16(static_cast<uint16_t>(K));
    o.u16(static_cast<uint16_t>(U));
    o.u16(m.levels);
    o.u16(m.user_levels);
    o.u32(static_cast<uint32_t>(m.kw_gmap_scale));
    o.u32(static_cast<uint32_t>(m.kw_gmap_ratio));
    o.u32(static_cast<uint32_t>(m.user_gmap_scale));
    o.u32(static_cast<uint32_t>(m.user_gmap_ratio));
    o.u16(static_cast<uint16_t>(m.duration_scale));
    o.u16(m.frame_skip);
    o.u16(m.max_frames);
    o.u16(m.smm_buffer);
    o.u32(m.forgetting);
    o.u16(active);
    o.u8(m.ensemble);
    o.u8(m.config_reserved);

    o.zeros(m.gap[0]);
    mark("kps");
    o.u32(0x64159386u);
    o.u16(static_cast<uint16_t>(N));
    o.u16(m.kw_total_override ? m.kw_total : static_cast<uint16_t>(sum(m.kw_counts)));
    o.u16(m.kw_dim);
    o.zeros(6);
    mark("403");
    size_t start = o.b.size();
    for (uint32_t c : m.kw_counts) o.u32(c);
    o.padTo(start, 8);
    mark("404");
    o.i16s(m.kw_params);

    o.zeros(m.gap[1]);
    mark("ups");
    o.u32(0x64159387u);
    o.u16(static_cast<uint16_t>(Nu));
    o.u16(m.user_total_override ? m.user_total : static_cast<uint16_t>(sum(m.user_counts)));
    o.u16(m.user_dim);
    o.zeros(6);
    mark("503");
    start = o.b.size();
    for (uint32_t c : m.user_counts) o.u32(c);
    o.padTo(start, 8);
    mark("504");
    start = o.b.size();
    for (int32_t w : m.weight_gconst) o.u32(static_cast<uint32_t>(w));
    // Matches 4 * up(size, 4) in upsLen: five words take 20 bytes and are padded to 32.
    o.padTo(start, 16);
    mark("505");
    o.i16s(m.means);
    mark("506");
    o.i16s(m.invvar);

    o.zeros(m.gap[2]);
    mark("km");
    const size_t kmStart = o.b.size();
    o.u32(0x64159388u);
    o.u16(ks);
    o.u16(m.cp_unit);
    o.u64(m.udk_flags);
    mark("601");
    // From here on the section is stored by field, not by keyword: one field's values for all
    // keywords, then the next field.
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.min_len; }));
    mark("602");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.max_len; }));
    mark("kw_lengths");
    o.u16s(kwLengths);
    mark("kw_names");
    o.bytes(kwBlob, ks);
    mark("604");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.locale; }));
    mark("605");
    for (const Keyword& k : m.keywords) o.i16s(k.thresholds);
    mark("606");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.rejection_confidence; }));
    mark("607");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.states.size(); }));
    mark("608");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.prev_lists.size(); }));
    mark("609");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.duration_scores.size(); }));
    mark("610");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.end_states.size(); }));
    mark("611");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.checkpoints.size(); }));
    mark("612");
    for (const Keyword& k : m.keywords) {
        for (const State& s : k.states) {
            o.u16(static_cast<uint16_t>(s.prev));
            o.u8(static_cast<uint8_t>(s.min_dur));
            o.u8(s.max_dur);
            o.u16(s.dur_offset);
            o.u16(s.phys);
        }
    }
    mark("613");
    for (const Keyword& k : m.keywords) o.i16s(k.prev_lists);
    mark("614");
    for (const Keyword& k : m.keywords) o.i16s(k.duration_scores);
    mark("615");
    for (const Keyword& k : m.keywords) o.u16s(k.end_states);
    mark("616");
    for (const Keyword& k : m.keywords) {
        for (const auto& cp : k.checkpoints) {
            for (uint16_t v : cp) o.u16(v);
        }
    }
    mark("617");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.rejection_filler; }));
    mark("618");
    // Written from its own member, not from filler_phys.size(), so whoever fills the keyword has
    // to keep the two in step.
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.filler_count; }));
    mark("619");
    for (const Keyword& k : m.keywords) o.u16s(k.filler_phys);
    mark("620");
    for (const Keyword& k : m.keywords) {
        o.u16(static_cast<uint16_t>(k.end.window));
        o.u8(k.end.level);
        o.u8(k.end.peak);
        o.u16(static_cast<uint16_t>(k.end.end_adjust));
        o.u16(k.end.max_wait);
    }
    mark("622");
    o.u16s(perKeyword(m, [](const Keyword& k) { return k.rejection_window; }));
    mark("621");
    for (const Keyword& k : m.keywords) {
        for (int32_t s : k.seeds) o.u32(static_cast<uint32_t>(s));
    }
    o.padTo(kmStart, 8);

    o.zeros(m.gap[3]);
    // Taken after the gap, so the offset points at the section's magic word.
    const uint32_t umOff = static_cast<uint32_t>(o.b.size());
    for (int i = 0; i < 4; ++i) o.b[umOffPos + i] = static_cast<uint8_t>(umOff >> (8 * i));
    mark("um");
    const size_t umStart = o.b.size();
    o.u32(0x64159389u);
    o.u16(us);
    mark("user_lengths");
    o.u16s(userLengths);
    mark("user_names");
    o.bytes(userBlob, us);
    mark("703");
    o.u16s(m.association);
    mark("704");
    o.u16s(m.pair_states);
    mark("705");
    o.u16s(m.impostor_flags);
    mark("706");
    o.u16s(m.impostor_states);
    mark("700");
    o.u16s(m.update_counters);
    mark("701");
    o.i16s(m.user_thresholds);
    o.padTo(umStart, 8);

    const uint32_t payload = m.payload_override ? m.payload : static_cast<uint32_t>(o.b.size());
    Out head;
    head.u32(m.magic);
    head.u32(payload);
    head.u32(m.version);
    f.bytes = head.b;
    f.bytes.insert(f.bytes.end(), o.b.begin(), o.b.end());
    f.at["702"] = f.at["user_lengths"];
    f.at["603"] = f.at["kw_lengths"];
    return f;
}

}  // namespace v5w
