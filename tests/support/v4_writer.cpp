/*
 * Builds a reproducible sample model and turns it into file bytes. make_v4_spec draws the contents
 * from one seeded generator and sizes the arrays from small fixed counts; write_v4_model then
 * appends the sections to a growing body, noting in V4Layout where the arrays begin. The section
 * offsets are known only once the sections are placed, so they are patched into the body header
 * before the 12-byte file header goes in front. Counts and array lengths are written as given,
 * with no check that they agree.
 */
#include "support/v4_writer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace tsm_test {
namespace {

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
    void bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    // Pads with zeros until the distance from start, not the body position, is a multiple of 8.
    // The two differ for the keyword configuration, which begins at body offset 28.
    void pad8(size_t start) {
        while ((b.size() - start) % 8 != 0) u8(0);
    }
    void patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Tiny deterministic generator so specs are reproducible.
struct Lcg {
    uint32_t s;
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, so they are dropped. Results therefore
        // have 24 bits, and a 32-bit field filled straight from here has a zero top byte.
        return s >> 8;
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& x : v) x = static_cast<uint8_t>(next());
        return v;
    }
    std::vector<uint16_t> u16s(size_t n) {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = static_cast<uint16_t>(next());
        return v;
    }
    std::vector<int16_t> i16s(size_t n) {
        std::vector<int16_t> v(n);
        for (auto& x : v) x = static_cast<int16_t>(static_cast<uint16_t>(next()));
        return v;
    }
};

size_t r8(size_t x) { return (x + 7) & ~static_cast<size_t>(7); }

V4FillerSpec make_filler(Lcg& g, uint16_t x, int16_t y, int16_t z) {
    V4FillerSpec f;
    f.f0 = x;
    f.f1 = y;
    f.f2 = static_cast<uint16_t>(g.next());
    f.f3 = z;
    f.f4 = static_cast<uint16_t>(g.next());
    f.f5 = g.next();
    f.f6 = static_cast<uint16_t>(g.next());
    f.b1 = g.bytes(80);
    f.b2 = g.i16s(z);
    f.b3 = g.i16s(z);
    // Each of the y rows takes z + 8 bytes rounded up to a multiple of 8. With x = 2, y = 3 and z
    // = 5 that is 3 * 16 + 16 = 64 bytes.
    f.b4 = g.bytes(y * r8(z + 8) + 8u * x);
    f.b5 = g.bytes(24);
    return f;
}

// The fixed fields take 16 bytes and b1 takes 80, so b2 begins 96 bytes after the start. Slots
// b[1] to b[5] receive body offsets; b[0] is left alone.
void write_filler(Out& o, const V4FillerSpec& f, size_t* b) {
    const size_t start = o.b.size();
    o.u16(f.f0);
    o.u16(static_cast<uint16_t>(f.f1));
    o.u16(f.f2);
    o.u16(static_cast<uint16_t>(f.f3));
    o.u16(f.f4);
    o.u32(f.f5);
    o.u16(f.f6);
    b[1] = o.b.size();
    std::vector<uint8_t> b1 = f.b1;
    b1.resize(80);
    o.bytes(b1);
    b[2] = o.b.size();
    for (int16_t v : f.b2) o.u16(static_cast<uint16_t>(v));
    o.pad8(start);
    b[3] = o.b.size();
    for (int16_t v : f.b3) o.u16(static_cast<uint16_t>(v));
    o.pad8(start);
    b[4] = o.b.size();
    o.bytes(f.b4);
    b[5] = o.b.size();
    o.bytes(f.b5);
}

}  // namespace

V4Spec make_v4_spec(uint32_t seed) {
    Lcg g{seed};
    V4Spec s;
    for (int i = 0; i < 6; ++i) s.c[i] = static_cast<uint16_t>(g.next());
    // Counts are set after the draw and before the arrays sized from them: table1 gets 5 * 3 = 15
    // entries.
    s.c[0] = 5;  // c0
    s.c[3] = 3;  // c3
    s.c6 = g.next();
    s.table1 = g.u16s(s.c[0] * s.c[3]);
    s.c7 = static_cast<uint16_t>(g.next());
    s.c8 = static_cast<uint16_t>(g.next());
    s.c9 = g.next();
    s.c10 = g.next();
    s.c11 = g.next();
    s.c12 = g.next();
    s.c13 = g.next();
    s.table2 = g.bytes(12);

    for (int i = 0; i < 4; ++i) s.d[i] = static_cast<uint16_t>(g.next());
    s.d[0] = 3;
    s.d[2] = 3;
    s.table3 = g.u16s(s.d[0] * s.d[2]);
    s.d4 = g.next();
    s.d5 = g.next();

    s.k0 = g.next();
    s.k1 = 3;  // n1
    s.k2 = static_cast<uint16_t>(g.next());
    s.k3 = 3;  // n3
    s.k4 = 5;  // n4
    s.k5 = 2;  // n5
    s.k6 = g.next();
    s.k7 = static_cast<uint16_t>(g.next());
    s.k8 = 11;  // n8
    s.k9 = g.next();
    s.k10 = static_cast<uint16_t>(g.next());
    s.a1 = g.u16s(s.c[0]);
    s.a2 = g.bytes(s.k8);
    s.a3 = g.bytes(8u * s.k1);
    s.a4.resize(s.k3);
    // Multiplying lets the 24-bit draw reach into the top byte, so all four bytes of an entry can
    // be non-zero.
    for (auto& v : s.a4) v = g.next() * 7u;
    s.a5 = g.u16s(s.k4);
    s.a6 = g.bytes(8u * s.k1);
    s.a7 = g.u16s(s.k1);
    s.a8 = g.u16s(s.k5);
    s.a9 = g.u16s(s.k5);
    s.embedded = make_filler(g, 2, 3, 5);
    s.filler = make_filler(g, 1, 2, 9);

    s.user_values[0] = 2;
    s.user_values[1] = g.next();
    s.user_values[2] = g.next();
    s.user_array = g.bytes(40);
    s.impostor_values[0] = 1;
    s.impostor_values[1] = g.next();
    s.impostor_values[2] = g.next();
    s.impostor_array = g.bytes(16);
    return s;
}

std::vector<uint8_t> write_v4_model(const V4Spec& s, uint32_t version, V4Layout* layout,
                                    const uint32_t* offsets) {
    V4Layout l;
    memset(&l, 0, sizeof(l));
    Out o;
    o.u32(s.model_type);
    for (int i = 0; i < 6; ++i) o.u32(0);  // patched below

    // Keyword configuration.
    size_t start = l.section[0] = o.b.size();
    for (int i = 0; i < 6; ++i) o.u16(s.c[i]);
    o.u32(s.c6);
    l.table1 = o.b.size();
    for (uint16_t v : s.table1) o.u16(v);
    o.pad8(start);
    o.u16(s.c7);
    o.u16(s.c8);
    o.u32(s.c9);
    o.u32(s.c10);
    o.u32(s.c11);
    o.u32(s.c12);
    o.u32(s.c13);
    l.table2 = o.b.size();
    o.bytes(s.table2);
    // Aligns to the body start as well, so that the next section begins on a multiple of 8. With
    // the generated spec this section ends at 28 + 84 = 112 and needs no padding.
    o.pad8(0);

    // User configuration.
    start = l.section[1] = o.b.size();
    for (int i = 0; i < 4; ++i) o.u16(s.d[i]);
    l.table3 = o.b.size();
    for (uint16_t v : s.table3) o.u16(v);
    o.pad8(start);
    o.u32(s.d4);
    o.u32(s.d5);
    o.pad8(0);

    // Keyword model.
    start = l.section[2] = o.b.size();
    o.u32(s.keyword_magic);
    o.u32(s.k0);
    o.u16(s.k1);
    o.u16(s.k2);
    o.u16(s.k3);
    o.u16(s.k4);
    o.u16(s.k5);
    o.u32(s.k6);
    o.u16(s.k7);
    o.u16(s.k8);
    o.u32(s.k9);
    o.u16(s.k10);
    l.a[1] = o.b.size();
    for (uint16_t v : s.a1) o.u16(v);
    o.pad8(start);
    l.a[2] = o.b.size();
    o.bytes(s.a2);
    o.pad8(start);
    l.a[3] = o.b.size();
    // No padding follows a3 or a6: at 8 * n1 bytes they end aligned by themselves.
    o.bytes(s.a3);
    l.a[4] = o.b.size();
    for (uint32_t v : s.a4) o.u32(v);
    o.pad8(start);
    l.a[5] = o.b.size();
    for (uint16_t v : s.a5) o.u16(v);
    o.pad8(start);
    l.a[6] = o.b.size();
    o.bytes(s.a6);
    l.a[7] = o.b.size();
    for (uint16_t v : s.a7) o.u16(v);
    o.pad8(start);
    l.a[8] = o.b.size();
    for (uint16_t v : s.a8) o.u16(v);
    o.pad8(start);
    l.a[9] = o.b.size();
    for (uint16_t v : s.a9) o.u16(v);
    o.pad8(start);
    write_filler(o, s.embedded, l.embedded_b);
    o.pad8(0);

    // Filler model.
    l.section[3] = o.b.size();
    write_filler(o, s.filler, l.filler_b);
    o.pad8(0);

    // User and impostor models.
    l.section[4] = o.b.size();
    o.u32(s.user_magic);
    for (uint32_t v : s.user_values) o.u32(v);
    l.user_array = o.b.size();
    o.bytes(s.user_array);
    o.pad8(0);
    l.section[5] = o.b.size();
    o.u32(s.impostor_magic);
    for (uint32_t v : s.impostor_values) o.u32(v);
    l.impostor_array = o.b.size();
    o.bytes(s.impostor_array);
    o.pad8(0);

    // Stored offsets count from the end of the 28-byte header: a section at body offset 112 is
    // stored as 84. The layout keeps the real positions even when offsets replaces the stored
    // ones.
    for (int i = 0; i < 6; ++i)
        o.patch32(4 + 4 * i, offsets ? offsets[i] : static_cast<uint32_t>(l.section[i] - 28));

    std::vector<uint8_t> file;
    Out h;
    h.u32(0x54783601u);
    // The length covers the body alone, without these 12 bytes.
    h.u32(static_cast<uint32_t>(o.b.size()));
    h.u32(version);
    file = h.b;
    file.insert(file.end(), o.b.begin(), o.b.end());
    if (layout) *layout = l;
    return file;
}

}  // namespace tsm_test
