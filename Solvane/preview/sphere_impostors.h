#pragma once
// The spheres of a whole scene as one instanced draw of screen-aligned quads,
// each shaded by an exact ray-sphere hit in the sphere's own frame.

#include <GL/glew.h>

#include <vector>

#include "Solvane/matrices.h"

class Node;
class ShaderProgramImpostor;

class SphereImpostors
{
public:
    // Needs a current context; throws ShaderError when the program cannot be made.
    explicit SphereImpostors(const std::vector<const Node*>& spheres);

    // Spheres whose bound reaches in front of the near plane are left out:
    // the caller draws those as meshes.
    void draw(const Mat4& view, const Mat4& projection, float near, bool lit, const Vec3& light_eye) const;

    // World centre and bounding radius of each sphere, in the order given.
    struct Bound
    {
        Vec3 centre;
        float radius;
    };
    const std::vector<Bound>& bounds() const { return bounds_; }

private:
    std::vector<Bound> bounds_;
    GLsizei count_ = 0;
    // GL objects belong to the context and go with it: never deleted here.
    ShaderProgramImpostor* program_ = nullptr;
    GLuint vao_ = 0;
    bool sample_shading_ = false;
};
