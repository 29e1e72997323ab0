#pragma once
// Meshed primitives (cubes, cylinders) of a whole scene in one static buffer:
// their meshes carried into world space once, grouped by colour, so a frame
// costs one draw per colour with back faces culled.

#include <GL/glew.h>

#include <vector>

#include "Solvane/matrices.h"

class Node;
class ShaderProgramFlat;
class ShaderProgramPhong;

// One primitive and the mesh that stands for it (absolute indices into points).
struct MeshedPrimitive
{
    const Node* node;
    const std::vector<int>* indices;
};

class MeshBatch
{
public:
    // Needs a current context. The lit buffers are made on the first lit draw.
    MeshBatch(const std::vector<MeshedPrimitive>& parts, const std::vector<Vec3>& points);

    void draw_flat(const Mat4& view, const Mat4& projection) const;
    void draw_lit(const Mat4& view, const Mat4& projection, const Vec3& light_eye);

    // World-space bounding sphere of each part's mesh, in the order given.
    struct Bound
    {
        Vec3 centre;
        float radius;
    };
    const std::vector<Bound>& bounds() const { return bounds_; }

private:
    struct Range
    {
        Vec3 colour;
        float spec;
        GLsizei first;
        GLsizei count;
    };

    void build_flat();
    void build_lit();

    std::vector<MeshedPrimitive> parts_;  // grouped by colour and highlight
    const std::vector<Vec3>& points_;
    std::vector<Bound> bounds_;

    // GL objects belong to the context and go with it: never deleted here.
    ShaderProgramFlat* flat_ = nullptr;
    GLuint flat_vao_ = 0;
    std::vector<Range> flat_ranges_;  // in indices

    ShaderProgramPhong* phong_ = nullptr;
    GLuint lit_vao_ = 0;
    std::vector<Range> lit_ranges_;  // in vertices
};
