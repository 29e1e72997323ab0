#include "Solvane/preview/sphere_impostors.h"

#include <glm/gtc/type_ptr.hpp>

#include "Solvane/preview/bounds.h"
#include "Solvane/solvane.h"
#include "Tessera/shaderprogramimpostor.h"

namespace {

struct Instance
{
    Vec4 centre_radius;
    Mat4 inverse_model;
    Vec3 colour;
    float spec;
};

void instance_attribute(GLint location, GLint components, size_t offset)
{
    if (location < 0)
        return;
    glEnableVertexAttribArray(GLuint(location));
    glVertexAttribPointer(GLuint(location), components, GL_FLOAT, GL_FALSE, GLsizei(sizeof(Instance)),
                          reinterpret_cast<const void*>(offset));
    glVertexAttribDivisor(GLuint(location), 1);
}

} // namespace

SphereImpostors::SphereImpostors(const std::vector<const Node*>& spheres)
{
    program_ = new ShaderProgramImpostor();

    std::vector<Instance> instances;
    for (const Node* sphere : spheres) {
        const Vec3 centre(sphere->transfo[3]);
        const float radius = largest_stretch(sphere->transfo);
        bounds_.push_back({centre, radius});
        instances.push_back({Vec4(centre, radius), sphere->inv_transfo, sphere->Col, sphere->spec});
    }
    count_ = GLsizei(instances.size());

    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(Instance) * instances.size()), instances.data(), GL_STATIC_DRAW);
    instance_attribute(program_->idOfCenterRadiusAttribute, 4, offsetof(Instance, centre_radius));
    for (int column = 0; column < 4; ++column)
        instance_attribute(program_->idOfInverseModelAttribute < 0 ? -1 : program_->idOfInverseModelAttribute + column,
                           4, offsetof(Instance, inverse_model) + sizeof(Vec4) * size_t(column));
    instance_attribute(program_->idOfColorAttribute, 3, offsetof(Instance, colour));
    instance_attribute(program_->idOfSpecAttribute, 1, offsetof(Instance, spec));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    // Rims shaded per sample like the edges of meshes; without the extension
    // a sphere's samples share its pixel centre's answer.
    sample_shading_ = GLEW_VERSION_4_0 || GLEW_ARB_sample_shading;
}

void SphereImpostors::draw(const Mat4& view, const Mat4& projection, float near, bool lit,
                           const Vec3& light_eye) const
{
    if (count_ == 0)
        return;
    const Mat4 inverse_view = glm::inverse(view);
    program_->startUseProgram();
    program_->sendViewMatrix(view);
    program_->sendProjectionMatrix(projection);
    glUniformMatrix4fv(program_->idOfInverseViewMatrix, 1, GL_FALSE, glm::value_ptr(inverse_view));
    glUniform1f(program_->idOfNearPlaneUniform, near);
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
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, count_);
    glBindVertexArray(0);
    if (sample_shading_)
        glDisable(GL_SAMPLE_SHADING);
    program_->stopUseProgram();
}
