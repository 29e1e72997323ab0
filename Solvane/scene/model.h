#pragma once
// The scene model: unit primitives placed by absolute transforms, their ray
// tests in their own frames, and the box hierarchy that holds them.

#include <cfloat>
#include <vector>

#include "Solvane/matrices.h"
#include "Solvane/primitives.h"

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
constexpr float kBoxFaceTolerance = 1e-5f;
// Half the side of a box's faces as the box test sees them.
constexpr float kBoxFaceHalf = 1.0f + kBoxFaceTolerance;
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

// The shadow of a walk adds 1 - transp for each occluder it meets, in walk
// order, and stops once the sum reaches 1; true then.
inline bool add_occluder(float& sha, const Node& occluder)
{
    sha += 1.0f - occluder.transp;
    return sha >= 1.0f;
}

inline float clamped_shadow(float sha)
{
    return sha < 1.0f ? sha : 1.0f;
}

// The hierarchy's own answers to the two queries of the shading.
void closest_hit_in_hierarchy(BVH& root, const Vec3& P, const Vec3& V, Inter& I);
float shadow_in_hierarchy(BVH& root, const Vec3& P, const Vec3& L);
