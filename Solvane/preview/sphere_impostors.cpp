#include "Solvane/preview/sphere_impostors.h"

#include <glm/gtc/type_ptr.hpp>

#include "Solvane/preview/bounds.h"
#include "Solvane/preview/occlusion_buffer.h"
#include "Solvane/preview/view_volume.h"
#include "Solvane/scene/model.h"
#include "Tessera/shaderprogramimpostor.h"

namespace {

struct Instance
{
    Vec4 centre_radius;
    Mat4 inverse_model;
    Vec3 colour;
    float spec;
};

void sphere_attribute(GLint location, GLint components, size_t offset)
{
    if (location < 0)
        return;
    glEnableVertexAttribArray(GLuint(location));
    glVertexAttribPointer(GLuint(location), components, GL_FLOAT, GL_FALSE, GLsizei(sizeof(Instance)),
                          reinterpret_cast<const void*>(offset));
}

} // namespace

SphereImpostors::SphereImpostors(const std::vector<const Node*>& spheres)
{
    program_ = new ShaderProgramImpostor();

    // Four copies of each sphere's data, one a corner of its quad (the corner
    // is the vertex number modulo 4), and each frame the quads of the spheres
    // in view: one draw that carries nothing the camera cannot see.
    std::vector<Instance> corners;
    for (const Node* sphere : spheres) {
        const Vec3 centre(sphere->transfo[3]);
        const float radius = largest_stretch(sphere->transfo);
        bounds_.push_back({sphere, centre, radius});
        for (int corner = 0; corner < 4; ++corner)
            corners.push_back({Vec4(centre, radius), sphere->inv_transfo, sphere->Col, sphere->spec});
    }

    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(Instance) * corners.size()), corners.data(), GL_STATIC_DRAW);
    sphere_attribute(program_->idOfCenterRadiusAttribute, 4, offsetof(Instance, centre_radius));
    for (int column = 0; column < 4; ++column)
        sphere_attribute(program_->idOfInverseModelAttribute < 0 ? -1 : program_->idOfInverseModelAttribute + column,
                         4, offsetof(Instance, inverse_model) + sizeof(Vec4) * size_t(column));
    sphere_attribute(program_->idOfColorAttribute, 3, offsetof(Instance, colour));
    sphere_attribute(program_->idOfSpecAttribute, 1, offsetof(Instance, spec));
    GLuint elements = 0;
    glGenBuffers(1, &elements);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);

    // Rims shaded per sample like the edges of meshes; without the extension
    // a sphere's samples share its pixel centre's answer.
    sample_shading_ = GLEW_VERSION_4_0 || GLEW_ARB_sample_shading;
}

void SphereImpostors::choose(const ViewVolume& volume, OcclusionBuffer* occlusion,
                             std::vector<const Node*>& as_meshes)
{
    chosen_.clear();
    const bool occluding = occlusion != nullptr && occlusion->usable();
    for (size_t s = 0; s < bounds_.size(); ++s) {
        const Bound& b = bounds_[s];
        if (!volume.may_see(b.centre, b.radius))
            continue;
        if (volume.reaches_near_plane(b.centre, b.radius))
            as_meshes.push_back(b.node);
        else
            chosen_.emplace_back(std::uint32_t(s), occluding ? occlusion->add_sphere(b.centre, b.radius) : -1);
    }
}

void SphereImpostors::draw(const Mat4& view, const Mat4& projection, bool lit, const Vec3& light_eye,
                           const OcclusionBuffer* occlusion)
{
    frame_indices_.clear();
    for (const auto& sphere : chosen_) {
        if (sphere.second >= 0 && !occlusion->may_show(sphere.second))
            continue;
        const GLuint first = GLuint(4 * sphere.first);
        for (GLuint corner : {0u, 1u, 2u, 2u, 1u, 3u})
            frame_indices_.push_back(first + corner);
    }
    if (frame_indices_.empty())
        return;

    const Mat4 inverse_view = glm::inverse(view);
    program_->startUseProgram();
    program_->sendViewMatrix(view);
    program_->sendProjectionMatrix(projection);
    glUniformMatrix4fv(program_->idOfInverseViewMatrix, 1, GL_FALSE, glm::value_ptr(inverse_view));
    glUniform1i(program_->idOfLitUniform, lit ? 1 : 0);
    glUniform3fv(program_->idOfLightPositionUniform, 1, &light_eye[0]);
    if (sample_shading_) {
        glEnable(GL_SAMPLE_SHADING);
        if (GLEW_VERSION_4_0)
            glMinSampleShading(1.0f);
        else
            glMinSampleShadingARB(1.0f);
    }
    glBindVertexArray(vao_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(sizeof(GLuint) * frame_indices_.size()), frame_indices_.data(),
                 GL_STREAM_DRAW);
    glDrawElements(GL_TRIANGLES, GLsizei(frame_indices_.size()), GL_UNSIGNED_INT, nullptr);
    glBindVertexArray(0);
    if (sample_shading_)
        glDisable(GL_SAMPLE_SHADING);
    program_->stopUseProgram();
}
