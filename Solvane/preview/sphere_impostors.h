#pragma once
// The spheres of a whole scene as one instanced draw of screen-aligned quads,
// each shaded by an exact ray-sphere hit in the sphere's own frame.

#include <GL/glew.h>

#include <vector>

#include "Solvane/matrices.h"

class Node;
class ShaderProgramImpostor;
class ViewVolume;

class SphereImpostors
{
public:
    // Needs a current context; throws ShaderError when the program cannot be made.
    explicit SphereImpostors(const std::vector<const Node*>& spheres);

    // The spheres the camera may see. Those whose bound reaches in front of
    // the near plane (an impostor needs the eye outside) are left out and
    // added to as_meshes.
    void draw(const ViewVolume& volume, const Mat4& view, const Mat4& projection, bool lit, const Vec3& light_eye,
              std::vector<const Node*>& as_meshes);

private:
    struct Bound
    {
        const Node* node;
        Vec3 centre;
        float radius;
    };
    std::vector<Bound> bounds_;
    std::vector<GLuint> frame_indices_;
    // GL objects belong to the context and go with it: never deleted here.
    ShaderProgramImpostor* program_ = nullptr;
    GLuint vao_ = 0;
    bool sample_shading_ = false;
};
