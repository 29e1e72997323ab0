#pragma once
// The ray tracer: palette, primitives, the box hierarchy, shading, scene
// construction and the preview walk of the hierarchy.

#include <cfloat>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "Solvane/matrices.h"
#include "Solvane/primitives.h"

class QImage;
class QLabel;
class SimpleViewer;
class SceneIndex;
class ImagePencils;
struct CameraSnapshot;

const Vec3 ROUGE(1.0f, 0.0f, 0.0f);
const Vec3 VERT(0.0f, 1.0f, 0.0f);
const Vec3 BLEU(0.0f, 0.0f, 1.0f);
const Vec3 JAUNE(1.0f, 1.0f, 0.0f);
const Vec3 CYAN(0.0f, 1.0f, 1.0f);
const Vec3 MAGENTA(1.0f, 0.0f, 1.0f);
const Vec3 BLANC(1.0f, 1.0f, 1.0f);
const Vec3 GRIS(0.5f, 0.5f, 0.5f);
const Vec3 NOIR(0.0f, 0.0f, 0.0f);
const Vec3 ROUGE2(0.5f, 0.0f, 0.0f);
const Vec3 VERT2(0.0f, 0.5f, 0.0f);
const Vec3 ORANGE(1.0f, 0.5f, 0.0f);

float clamp01(float v);
Vec3 Color(const Vec3& c);

class Node;

// Hit record of a closest-hit query.
struct Inter
{
    float a_min;
    int inter_dir;
    Node* node;
    Vec3 O;
    Vec3 D;

    // Every caller sets what it reads; these are only safe starting values.
    Inter() : a_min(FLT_MAX), inter_dir(-1), node(nullptr), O(0.0f), D(0.0f) {}
};

// A unit shape placed in the world by its own absolute transform.
class Node
{
public:
    static constexpr float Epsilon = 0.0001f;
    static Primitives prim;

    Mat4 transfo;
    Mat4 inv_transfo;
    Vec3 Col;
    float spec;
    float transp;

    Node(const Mat4& m, const Vec3& c, float sp, float tr);
    virtual ~Node() {}
    virtual void draw_gl() const = 0;
    // Closest-hit mode with a record, any-hit mode (returns true) without one.
    virtual bool intersecte(const Vec3& O, const Vec3& D, Inter* I) = 0;
    virtual Vec3 normal(const Inter& I, const Vec3& P) = 0;
};

class Cube : public Node
{
public:
    Cube(const Mat4& m, const Vec3& c, float sp, float tr) : Node(m, c, sp, tr) {}
    void draw_gl() const override;
    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) override;
    Vec3 normal(const Inter& I, const Vec3& P) override;
};

class Sphere : public Node
{
public:
    Sphere(const Mat4& m, const Vec3& c, float sp, float tr) : Node(m, c, sp, tr) {}
    void draw_gl() const override;
    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) override;
    Vec3 normal(const Inter& I, const Vec3& P) override;
};

class Cylinder : public Node
{
public:
    Cylinder(const Mat4& m, const Vec3& c, float sp, float tr) : Node(m, c, sp, tr) {}
    void draw_gl() const override;
    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) override;
    Vec3 normal(const Inter& I, const Vec3& P) override;
};

// Carries a world ray into a local frame without normalising the direction,
// so one ray parameter names the same point in both frames.
inline void to_local(const Mat4& inv, const Vec3& P, const Vec3& V, Vec3& O, Vec3& D)
{
    O = Vec3(inv * Vec4(P, 1.0f));
    D = Vec3(inv * Vec4(P + V, 1.0f)) - O;
}

// The face test of the box [-1, 1]^3 in its own frame. The bounds of a face
// carry a small tolerance: a box only culls, and without it a ray through an
// edge can fail both faces that meet there by a rounding error.
bool box_entered(const Vec3& O, const Vec3& D, const Inter* I);

// A node of the box hierarchy: a box (the image of [-1, 1]^3 under transfo),
// primitives and child boxes. All transforms are absolute.
class BVH
{
public:
    Mat4 transfo;
    Mat4 inv_transfo;
    std::vector<BVH*> children;
    std::vector<Node*> nodes;

    explicit BVH(const Mat4& m);
    BVH* add_child(const Mat4& m);
    void add_node(Node* n);

    // Depth-first traversal; func(Node*) is called for every primitive that
    // reports a hit (any-hit mode) and a true result stops this box only.
    template <class F>
    void intersecte(const Vec3& P, const Vec3& V, Inter* I, F func)
    {
        Vec3 O, D;
        to_local(inv_transfo, P, V, O, D);
        if (!box_entered(O, D, I))
            return;
        bool stopped = false;
        for (Node* n : nodes) {
            Vec3 OO, DD;
            to_local(n->inv_transfo, P, V, OO, DD);
            if (n->intersecte(OO, DD, I) && func(n)) {
                stopped = true;
                break;
            }
        }
        if (stopped)
            return;
        for (BVH* child : children)
            child->intersecte(P, V, I, func);
    }
};

class RTracer
{
public:
    BVH* bvh = nullptr;
    SimpleViewer* sv;
    std::vector<Node*> primitives;
    int depth;
    Vec3 posLum;
    static const int nbthr = 8;
    // Workers of an image: nbthr for the digit keys; the render tool lets the
    // user choose. Any number gives the same image.
    int workers = nbthr;
    // Counts the rows done while an image is computed, when set: progress
    // reports read it from another thread.
    std::atomic<int>* rows_done = nullptr;

    // Acceleration index for the two traversals; null traces with the
    // hierarchy alone. Not owned.
    const SceneIndex* index = nullptr;
    // Lists for the rays of the image being computed that pass through the
    // eye or the light, made beside the workers: until they are published
    // here the index answers alone, with the same results.
    std::atomic<const ImagePencils*> pencils{nullptr};

    explicit RTracer(SimpleViewer* s);
    ~RTracer();

    void add_cube_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr);
    void add_sphere_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr);
    void add_cylinder_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr);

    // The image being computed, set on the calling thread before the workers
    // start and only read by them: its camera and the storage of its rows, so
    // no worker touches the QImage object itself.
    const CameraSnapshot* snapshot = nullptr;
    std::vector<std::uint32_t*> rows;

    // Starts one worker; tests replace it to make a start fail.
    std::function<std::thread*(std::function<void()>)> start_worker = [](std::function<void()> body) {
        return new std::thread(std::move(body));
    };

    QLabel* CalcImage(int depth);
    void calc_thr(QImage* im, int t);
    // Light, depth, camera and rows of an image, before any worker runs.
    void prepare_image(QImage* im, const CameraSnapshot& camera, int depth);
    // Every row of im on `workers` threads; the rows of a worker that cannot be
    // started are computed on the calling thread.
    void trace_image(QImage* im, const CameraSnapshot& camera, int depth);
    Vec3 ColorRayBVH(const Vec3& P, const Vec3& V, int rec);

    // The two queries of the shading, through the index when there is one.
    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    float shadow(const Vec3& P, const Vec3& L) const;
};

void menger_bvh(BVH* bvh, const Mat4& m, int d, int c);
void draw_prim_bvh(BVH* b);
