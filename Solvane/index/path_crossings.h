#pragma once
// The frames of a box and of the boxes above it, one box a lane, for the
// certifying walk (SceneIndex::walk_enters_path): every box of a path is
// carried into and tested at once in AVX2, in place of one to_local and
// one face test per box.
//
// Exact: each lane carries the ray as LocalFrame::to_local does,
// (c0 x + c1 y) + (c2 z + c3) for P and for P + V, D as their difference,
// and tests face 0..5 with cube_faces_crossed's operations on the same
// operands; the least crossed parameter is taken as std::min does, with
// (a < first) ? a : first, and a crossed parameter is never NaN. So each
// lane's first crossing is first_face_crossing's bit for bit, and O and D
// are to_local's. A path of at most four boxes holds each frame twice
// (lanes l and l + 4), so that one pass tests a box's two faces on an axis:
// the -1 face in lane l, the +1 face in lane l + 4; the least of the two
// halves is the least of all, for crossed parameters exceed epsilon and
// are neither NaN nor zero, so the least is the same in any order.

#include "Solvane/index/local_frame.h"

constexpr int kPathLanes = 8;

struct alignas(32) PathFrames
{
    // columns[k][l]: LocalFrame::columns[k] of the box at level l (0: the
    // box itself, depth - 1: the root); unused lanes hold 0, or with
    // `paired` the frame of level l - 4.
    float columns[12][kPathLanes];
    int box[kPathLanes];
    int depth;
    bool paired;
};

// What the walk needs of every box on a path, for one ray.
struct alignas(32) PathCrossings
{
    float O[3][kPathLanes];
    float D[3][kPathLanes];
    // The least parameter at which the box test sees a face crossed, infinity when none is.
    float first[kPathLanes];
};

// Returns the lanes crossed before a_hit: bit l set where a_hit > first[l].
// Only where simd_uses_avx2().
int path_crossings_avx2(const PathFrames& path, const Vec3& P, const Vec3& V, float epsilon, float half,
                        float a_hit, PathCrossings& out);

// The boxes of a path carried in lanes without their face tests: O and D
// of `out` as path_crossings_avx2 gives them, and bit l of the result set
// where cube_exit_certain(O, D, epsilon, half, beyond) holds for lane l.
// Exact as that test's comparisons on the same values: its NaN and
// infinity checks come first, so max takes no NaN, and where max meets
// +0 and -0 (it may keep either) 1 - max is 1 and the product of the
// largest |D| with delta is a zero, which fails either way.
// Only where simd_uses_avx2().
int path_exits_certain_avx2(const PathFrames& path, const Vec3& P, const Vec3& V, float epsilon, float half,
                            PathCrossings& out);

// The levels of a path (bit l for level l < depth) whose box the walk's box
// test without a record enters: where cube_exit_certain holds, or else
// where cube_faces_crossed finds a face crossed. Exact as those two on the
// carried O and D (see above); with `paired` a box's two lanes together test
// its six faces. Only where simd_uses_avx2().
int path_entered_avx2(const PathFrames& path, const Vec3& P, const Vec3& V, float epsilon, float half);
