// Shading of single rays against small hand-made scenes.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Solvane/image/pixel_trace.h"
#include "Solvane/support/simd_support.h"
#include "Solvane/scene/run_shading.h"
#include "Solvane/scene/shading.h"
#include "Solvane/solvane.h"

namespace {

// A scene of a few primitives under one big box, with a camera ray along +z.
class ShadingTest : public ::testing::Test
{
protected:
    BVH root{scale(100.0f)};
    RTracer rt{nullptr};
    std::vector<std::unique_ptr<Node>> owned;

    void SetUp() override { rt.bvh = &root; }

    template <class Shape>
    Node* add(const Mat4& m, const Vec3& colour, float spec = 0.0f, float transp = 0.0f)
    {
        owned.push_back(std::make_unique<Shape>(m, colour, spec, transp));
        root.add_node(owned.back().get());
        return owned.back().get();
    }

    // The camera ray meets the face z = -1 of a cube at the origin, at (0, 0, -1).
    Vec3 trace(int rec = 0) { return rt.ColorRayBVH(Vec3(0, 0, -5), Vec3(0, 0, 1), rec); }

    static void expect_near(const Vec3& got, const Vec3& want, const char* what)
    {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[k], want[k], 2e-6f) << what << " channel " << k;
    }
};

TEST_F(ShadingTest, AMissIsBlackAtEveryDepth)
{
    add<Cube>(translate(50, 50, 0), ROUGE);
    for (int rec : {0, 1, 4})
        EXPECT_EQ(trace(rec), Vec3(0.0f)) << rec;
}

TEST_F(ShadingTest, LambertFromTheAmbientFloorToFullLight)
{
    const Vec3 colour(0.5f, 0.25f, 1.0f);
    add<Cube>(Mat4(1.0f), colour);

    rt.posLum = Vec3(0, 0, -10); // straight in front of the face
    expect_near(trace(), colour, "facing the light");

    rt.posLum = Vec3(0, 0, 10); // behind the cube
    expect_near(trace(), colour * 0.3f, "facing away");

    // Cosine 0.5: the light 60 degrees off the normal.
    rt.posLum = Vec3(0, 0, -1) + 10.0f * Vec3(0.8660254f, 0.0f, -0.5f);
    for (int rec : {0, 1, 3}) {
        const Vec3 c = rt.ColorRayBVH(Vec3(0, 0, -5), Vec3(0, 0, 1), rec);
        expect_near(c, colour * 0.65f, "cosine 0.5");
    }
}

TEST_F(ShadingTest, RedAtCosineOneHalfGivesPointSixFive)
{
    add<Cube>(Mat4(1.0f), ROUGE);
    rt.posLum = Vec3(0, 0, -1) + 10.0f * Vec3(0.8660254f, 0.0f, -0.5f);
    expect_near(trace(), Vec3(0.65f, 0.0f, 0.0f), "red");
}

struct OccluderCase
{
    const char* name;
    std::vector<float> transparencies; // one sphere each, between the face and the light
    float beyond_light;                // -1: none, else the transparency of a sphere past the light
    float expected_lambert;
};

TEST_F(ShadingTest, ShadowsLetTransparentOccludersThroughInPart)
{
    // The light 60 degrees off the normal of the face, occluders on the way to it.
    const Vec3 face(0, 0, -1);
    const Vec3 towards_light(0.8660254f, 0.0f, -0.5f);
    const OccluderCase cases[] = {
        {"no occluder", {}, -1.0f, 0.65f},
        {"one opaque", {0.0f}, -1.0f, 0.3f},
        {"one half", {0.5f}, -1.0f, 0.3f + 0.35f * 0.5f},
        {"two halves", {0.5f, 0.5f}, -1.0f, 0.3f},
        {"one fully transparent", {1.0f}, -1.0f, 0.65f},
        {"opaque beyond the light", {}, 0.0f, 0.3f},
    };
    for (const OccluderCase& c : cases) {
        owned.clear();
        root.nodes.clear();
        add<Cube>(Mat4(1.0f), BLANC);
        rt.posLum = face + 9.0f * towards_light;
        float t = 2.0f;
        for (float transp : c.transparencies) {
            add<Sphere>(translate(face + t * towards_light) * scale(0.5f), ROUGE, 0.0f, transp);
            t += 2.0f;
        }
        if (c.beyond_light >= 0.0f)
            add<Sphere>(translate(face + 14.0f * towards_light), ROUGE, 0.0f, c.beyond_light);
        expect_near(trace(), Vec3(c.expected_lambert), c.name);
    }
}

TEST_F(ShadingTest, TransparencyNeedsDepth)
{
    // A fully transparent sphere in front of a green wall.
    add<Sphere>(translate(0, 0, 0), ROUGE, 0.0f, 1.0f);
    add<Cube>(translate(0, 0, 5), VERT);
    rt.posLum = Vec3(0, 0, -10);
    expect_near(trace(0), ROUGE, "depth 0 shows the sphere itself");
    expect_near(trace(1), VERT, "depth 1 shows what lies behind");
    expect_near(trace(3), VERT, "deeper is the same");
}

// The camera ray crosses a cube, and a cylinder along its axis, through two
// surfaces: one level of depth to reach the far surface from inside, one more
// to get out to the wall behind.
struct SolidCase
{
    const char* name;
    bool cylinder;
};

TEST_F(ShadingTest, TransmissionSpendsOneLevelPerSurfaceCrossed)
{
    const SolidCase cases[] = {{"cube", false}, {"cylinder through its caps", true}};
    for (const SolidCase& c : cases) {
        owned.clear();
        root.nodes.clear();
        if (c.cylinder)
            add<Cylinder>(Mat4(1.0f), ROUGE, 0.0f, 0.5f);
        else
            add<Cube>(Mat4(1.0f), ROUGE, 0.0f, 0.5f);
        add<Cube>(translate(0, 0, 5), VERT);
        rt.posLum = Vec3(0, 0, -10);
        for (int rec : {0, 1}) {
            const Vec3 own = trace(rec);
            EXPECT_GT(own.x, 0.0f) << c.name << " at depth " << rec;
            EXPECT_EQ(own.y, 0.0f) << c.name << ": the wall shows at depth " << rec;
        }
        EXPECT_GT(trace(2).y, 0.0f) << c.name << ": the wall is missing at depth 2";
    }
}

TEST_F(ShadingTest, AMirrorShowsOnlyItsReflection)
{
    add<Cube>(Mat4(1.0f), BLEU, 1.0f, 0.0f);
    add<Sphere>(translate(0, 0, -20), ROUGE);
    rt.posLum = Vec3(10, 0, -1.5f); // off the mirror direction: no highlight
    const Vec3 reflected = rt.ColorRayBVH(Vec3(0, 0, -1), Vec3(0, 0, -1), 0);
    ASSERT_GT(reflected.x, 0.3f);
    expect_near(trace(1), reflected, "depth 1 is the reflection");
    EXPECT_EQ(trace(1).z, 0.0f) << "the mirror's own blue does not appear";
    EXPECT_GT(trace(0).z, 0.0f) << "at the last level the mirror shows its colour";
}

TEST_F(ShadingTest, TheHighlightIsClamped)
{
    add<Cube>(Mat4(1.0f), BLEU, 1.0f, 0.0f);
    rt.posLum = Vec3(0, 0, -10); // light along the mirror direction: full highlight
    EXPECT_EQ(trace(0), Vec3(1.0f, 1.0f, 1.0f));
}

TEST_F(ShadingTest, NoHighlightInShadowOrWithoutSpec)
{
    // An oblique ray onto the face z = -1; the light along its mirror direction.
    const Vec3 origin(-4, 0, -5), direction(4, 0, 4);
    const Vec3 mirror(0.70710677f, 0.0f, -0.70710677f);
    rt.posLum = Vec3(0, 0, -1) + 10.0f * mirror;

    add<Cube>(Mat4(1.0f), BLEU, 0.0f, 0.0f);
    expect_near(rt.ColorRayBVH(origin, direction, 0), BLEU * (0.3f + 0.7f * 0.70710677f), "spec 0");

    owned.clear();
    root.nodes.clear();
    add<Cube>(Mat4(1.0f), BLEU, 1.0f, 0.0f);
    EXPECT_EQ(rt.ColorRayBVH(origin, direction, 0), Vec3(1.0f)) << "full highlight, clamped";
    add<Sphere>(translate(Vec3(0, 0, -1) + 3.0f * mirror) * scale(0.5f), ROUGE);
    expect_near(rt.ColorRayBVH(origin, direction, 0), BLEU * 0.3f, "shadowed: ambient only, no highlight");
}

// A hit turned from the light, whose reflection does not shine toward it,
// has the same colour for every shadow value in [0, 1]: the shading may
// leave its shadow query out. Any other hit needs it. Every ray meets the
// face z = -1 of the cube at (0, 0, -1).
struct ShadowNeedCase
{
    const char* what;
    Vec3 origin, direction, light;
    float spec;
    bool needed;
};

TEST_F(ShadingTest, AHitTurnedFromTheLightTakesNoShadowValue)
{
    const float inf = std::numeric_limits<float>::infinity();
    const Vec3 along(0, 0, -5), ahead(0, 0, 1), slanted(-4, 0, -5), across(4, 0, 4);
    const ShadowNeedCase cases[] = {
        {"behind, matte", along, ahead, Vec3(0, 0, 10), 0.0f, false},
        {"behind, half mirror", along, ahead, Vec3(0, 0, 10), 0.5f, false},
        {"behind, negative spec", along, ahead, Vec3(0, 0, 10), -0.5f, false},
        {"behind, infinite spec", along, ahead, Vec3(0, 0, 10), inf, true},
        {"in front", along, ahead, Vec3(0, 0, -10), 0.0f, true},
        // Just behind the face's plane, yet within reach of the highlight.
        {"turned away, shining", slanted, across, Vec3(10, 0, -0.5f), 1.0f, true},
    };
    for (const ShadowNeedCase& c : cases) {
        owned.clear();
        root.nodes.clear();
        add<Cube>(Mat4(1.0f), ROUGE, c.spec);
        rt.posLum = c.light;
        SurfaceHit hit;
        ASSERT_TRUE(find_surface(rt, rt.posLum, c.origin, c.direction, hit)) << c.what;
        const SurfaceGeometry g = geometry_of(hit);
        EXPECT_EQ(colour_needs_shadow(hit, g, true), c.needed) << c.what;
        EXPECT_TRUE(colour_needs_shadow(hit, g, false)) << c.what << ": shadow values out of range";
        if (c.needed)
            continue;
        for (int rec : {0, 1})
            for (float sha : {0.25f, 1.0f})
                EXPECT_EQ(shade_lit_surface(rt, rt.posLum, hit, g, sha, rec),
                          shade_lit_surface(rt, rt.posLum, hit, g, 0.0f, rec))
                    << c.what << " shadow " << sha << " depth " << rec;
    }
}

// A primary hit as a packet or the index hands it over: the primitive, the
// ray in its frame and its parameter at the hit, and the pixel's shadow value.
struct LaneCase
{
    const char* what;
    char shape; // 'c'ube, 's'phere, 'y'linder, '-' for no hit
    Mat4 placement;
    Vec3 origin, direction;
    float a;
    int inter_dir;
    float spec;
    Vec3 colour;
    float sha;
};

struct LightCase
{
    const char* what;
    Vec3 position;
};

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(const Vec3& a, const Vec3& b)
{
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

// The run's first level of shading in AVX2 lanes against the scalar code, hit
// by hit: each hit in every lane, in full runs and short ones, under lights
// in front, behind, along the surface, very far and very near.
TEST_F(ShadingTest, ARunsLanesShadeAsTheirHitsAlone)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "the run's kernels need AVX2";
    const Mat4 turned = rotateZ(30.0f) * scale(2.0f, 0.5f, 3.0f);
    const LaneCase cases[] = {
        {"facing", 'c', Mat4(1.0f), Vec3(0, 0, -5), Vec3(0, 0, 1), 4.0f, 4, 0.5f, Vec3(0.5f, 0.25f, 1.0f), 0.0f},
        {"zero spec", 'c', Mat4(1.0f), Vec3(0.3f, -0.2f, -5), Vec3(0, 0, 1), 4.0f, 4, 0.0f, ROUGE, 0.37f},
        {"mirror", 'c', Mat4(1.0f), Vec3(-4, 0, -5), Vec3(4, 0, 4), 1.0f, 4, 1.0f, BLEU, 0.0f},
        {"negative spec", 'c', Mat4(1.0f), Vec3(0, 0, -5), Vec3(0.01f, 0, 1), 4.0f, 4, -0.5f, BLANC, 0.61f},
        {"huge spec", 'c', Mat4(1.0f), Vec3(-4, 0, -5), Vec3(4, 0, 4), 1.0f, 4, 1e30f, GRIS, 0.25f},
        {"grazing", 'c', Mat4(1.0f), Vec3(-3, 0.2f, -1.00001f), Vec3(4, 0.1f, 2e-5f), 0.5f, 4, 0.7f, VERT, 0.0f},
        {"turned, partly shadowed", 'c', turned, Vec3(2, -7, 1), Vec3(-0.3f, 1, -0.2f), 6.0f, 3, 0.3f, ORANGE, 0.3f},
        {"far away", 'c', translate(1e6f, -3e5f, 2e6f) * scale(4.0f), Vec3(1, 2, -9), Vec3(0, 0, 1), 8.0f, 4, 0.5f,
         CYAN, 0.0f},
        {"tiny", 'c', scale(1e-5f), Vec3(0.1f, 0.1f, -5), Vec3(0, 0, 1), 4.0f, 4, 0.5f, MAGENTA, 0.999f},
        {"sphere, in shadow", 's', translate(3, 1, 0), Vec3(0, 0, -5), Vec3(0.1f, 0.2f, 1), 4.1f, -1, 0.4f, JAUNE, 1.0f},
        {"cylinder side", 'y', scale(1.0f, 1.0f, 5.0f), Vec3(-5, 0.3f, 0.2f), Vec3(1, 0, 0.05f), 4.05f, 2, 0.6f,
         ROUGE2, 0.15f},
        {"cylinder cap", 'y', Mat4(1.0f), Vec3(0.2f, 0.1f, 5), Vec3(0, 0.01f, -1), 4.0f, 1, 0.2f, VERT2, 0.8f},
        {"colour out of range", 'c', Mat4(1.0f), Vec3(0, 0, -5), Vec3(0, 0, 1), 4.0f, 4, 0.1f,
         Vec3(2.0f, 1.5f, -0.5f), 0.25f},
        {"no hit", '-', Mat4(1.0f), Vec3(0), Vec3(0), FLT_MAX, -1, 0.0f, NOIR, 0.0f},
    };
    const LightCase lights[] = {
        {"in front", Vec3(0, 0, -10)},
        {"behind", Vec3(0, 0, 10)},
        {"along the face", Vec3(100, 0, -1)},
        {"on the mirror ray", Vec3(0, 0, -1) + 10.0f * Vec3(0.70710677f, 0.0f, -0.70710677f)},
        {"very far", Vec3(1e18f, 2e17f, -3e17f)},
        {"very near", Vec3(0.001f, 0.002f, -1.01f)},
    };
    const int n = int(sizeof cases / sizeof cases[0]);
    std::vector<Node*> nodes;
    for (const LaneCase& c : cases) {
        if (c.shape == 'c')
            nodes.push_back(add<Cube>(c.placement, c.colour, c.spec));
        else if (c.shape == 's')
            nodes.push_back(add<Sphere>(c.placement, c.colour, c.spec));
        else if (c.shape == 'y')
            nodes.push_back(add<Cylinder>(c.placement, c.colour, c.spec));
        else
            nodes.push_back(nullptr);
    }
    int mismatches = 0;
    for (const LightCase& light : lights) {
        for (int count : {8, 7, 3, 1}) {
            for (int first = 0; first < n; ++first) {
                SurfaceHit hits[kShadingLanes], alone[kShadingLanes];
                float sha[kShadingLanes];
                for (int i = 0; i < count; ++i) {
                    const int k = (first + i) % n;
                    Inter& I = hits[i].I;
                    I.node = nodes[std::size_t(k)];
                    I.a_min = cases[k].a;
                    I.inter_dir = cases[k].inter_dir;
                    I.O = cases[k].origin;
                    I.D = cases[k].direction;
                    sha[i] = cases[k].sha;
                    alone[i] = hits[i];
                }
                bool found[kShadingLanes];
                SurfaceGeometry geometry[kShadingLanes];
                std::uint32_t pixels[kShadingLanes];
                Vec3 colours[kShadingLanes];
                complete_run_surfaces_avx2(light.position, hits, count, found, geometry);
                depth0_run_pixels_avx2(hits, geometry, found, sha, count, pixels);
                depth0_run_colours_avx2(hits, geometry, found, sha, count, colours);
                for (int i = 0; i < count; ++i) {
                    const std::string what = std::string(cases[(first + i) % n].what) + " in lane " +
                                             std::to_string(i) + " of " + std::to_string(count) + ", light " +
                                             light.what;
                    const bool hit = complete_surface(light.position, alone[i]);
                    Vec3 colour(0.0f);
                    bool same_geometry = found[i] == hit;
                    if (same_geometry && hit) {
                        const SurfaceGeometry g = geometry_of(alone[i]);
                        colour = shade_lit_surface(rt, light.position, alone[i], g, sha[i], 0);
                        same_geometry = same_bits(hits[i].Pl, alone[i].Pl) && same_bits(hits[i].Po, alone[i].Po) &&
                                        same_bits(hits[i].Lu, alone[i].Lu) && same_bits(geometry[i].RR, g.RR) &&
                                        same_bits(geometry[i].diffuse, g.diffuse) &&
                                        same_bits(geometry[i].shine, g.shine);
                    }
                    const bool same_colour = same_bits(colours[i], colour) && pixels[i] == pixel_value(colour);
                    if ((!same_geometry || !same_colour) && ++mismatches <= 5)
                        ADD_FAILURE() << what << ": " << (same_geometry ? "" : "geometry differs, ") << "colour "
                                      << colours[i].r << "," << colours[i].g << "," << colours[i].b << " vs "
                                      << colour.r << "," << colour.g << "," << colour.b << ", pixel " << std::hex
                                      << pixels[i] << " vs " << pixel_value(colour);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
