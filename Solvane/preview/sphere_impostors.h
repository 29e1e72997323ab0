#pragma once
// The spheres of a whole scene as one instanced draw of screen-aligned quads,
// each shaded by an exact ray-sphere hit in the sphere's own frame.

#include <GL/glew.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Solvane/matrices.h"

class Node;
class OcclusionBuffer;
class ShaderProgramImpostor;
class ViewVolume;

class SphereImpostors
{
public:
    // Needs a current context; throws ShaderError when the program cannot be made.
    explicit SphereImpostors(const std::vector<const Node*>& spheres);

    // The spheres of a frame: those the camera may see, of which the ones
    // whose bound reaches in front of the near plane (an impostor needs the
    // eye outside) go to as_meshes instead. With an occlusion buffer, each
    // goes into it, to be left out if it finds the sphere hidden.
    void choose(const ViewVolume& volume, OcclusionBuffer* occlusion, std::vector<const Node*>& as_meshes);
    // The chosen spheres (after the buffer's resolve).
    void draw(const Mat4& view, const Mat4& projection, bool lit, const Vec3& light_eye,
              const OcclusionBuffer* occlusion);

private:
    struct Bound
    {
        const Node* node;
        Vec3 centre;
        float radius;
    };
    std::vector<Bound> bounds_;
    std::vector<GLuint> frame_indices_;
    // Of this frame: the spheres chosen, each with its occlusion item or -1.
    std::vector<std::pair<std::uint32_t, int>> chosen_;
    // GL objects belong to the context and go with it: never deleted here.
    ShaderProgramImpostor* program_ = nullptr;
    GLuint vao_ = 0;
    bool sample_shading_ = false;
};
