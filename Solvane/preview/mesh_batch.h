#pragma once
// Meshed primitives (cubes, cylinders) of a whole scene in one static vertex
// buffer, carried into world space once and grouped by colour. Each frame the
// CPU keeps the faces toward the eye of the primitives the camera may see, so
// the GL gets one draw per colour of only what can show.

#include <GL/glew.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Solvane/matrices.h"
#include "Solvane/preview/mesh_faces.h"

class Node;
class OcclusionBuffer;
class ShaderProgramFlat;
class ShaderProgramPhong;
class ViewVolume;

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

    // The parts of a flat frame: those the camera may see, of which the ones
    // that reach in front of the near plane, where dropping faces would be
    // wrong, go to as_meshes instead. With an occlusion buffer, the convex
    // ones go into it nearest first, to be left out if it finds them hidden.
    void choose(const ViewVolume& volume, OcclusionBuffer* occlusion, std::vector<const Node*>& as_meshes);
    // The chosen parts (after the buffer's resolve), their faces toward the eye.
    void draw_flat(const ViewVolume& volume, const Mat4& view, const Mat4& projection,
                   const OcclusionBuffer* occlusion);
    // Everything, back faces culled by the GL.
    void draw_lit(const Mat4& view, const Mat4& projection, const Vec3& light_eye);

private:
    // A mesh kind's faces, with indices relative to its first point.
    struct Shape
    {
        const std::vector<int>* indices;
        int first_point;
        int point_count;
        std::vector<MeshFace> faces;
    };
    struct Part
    {
        const Node* node;
        const Shape* shape;
        GLuint first_vertex;
        size_t first_plane;  // one world plane per face of the shape
        bool mirrored;
        Vec3 centre;
        float radius;
    };
    // Consecutive parts of one colour and highlight.
    struct Run
    {
        Vec3 colour;
        float spec;
        size_t begin, end;
    };

    const Shape* shape_of(const std::vector<int>* indices);
    void build_flat();
    void build_lit();
    // Leaves out the faces of bit f set in hidden_faces too.
    void append_faces_toward(const Part& part, const ViewVolume& volume, unsigned hidden_faces);
    void sort_by_distance();

    const std::vector<Vec3>& points_;
    std::vector<std::unique_ptr<Shape>> shapes_;
    std::vector<Part> parts_;
    std::vector<Vec4> planes_;
    std::vector<Run> runs_;
    std::vector<Vec3> world_points_;  // of every part, from its first_vertex
    // Of this frame: per part, not drawn (kHidden), drawn (kShown) or the
    // occlusion buffer's item that tells; the convex parts in view by distance.
    static constexpr int kHidden = -2, kShown = -1;
    std::vector<int> choice_;
    std::vector<std::pair<float, std::uint32_t>> by_distance_, sorted_;
    std::vector<int> distance_steps_;
    std::vector<GLuint> frame_indices_;
    std::vector<GLsizei> frame_run_ends_;

    // GL objects belong to the context and go with it: never deleted here.
    ShaderProgramFlat* flat_ = nullptr;
    GLuint flat_vao_ = 0;
    GLuint frame_elements_ = 0;

    ShaderProgramPhong* phong_ = nullptr;
    GLuint lit_vao_ = 0;
    std::vector<std::pair<GLint, GLsizei>> lit_ranges_;  // first vertex and count per run
};
