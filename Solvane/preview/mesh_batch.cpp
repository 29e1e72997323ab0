#include "Solvane/preview/mesh_batch.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <tuple>

#include "Solvane/solvane.h"
#include "Tessera/shaderprogramflat.h"
#include "Tessera/shaderprogramphong.h"

namespace {

bool mirrors(const Mat4& m)
{
    return glm::determinant(glm::mat3(m)) < 0.0f;
}

Vec3 to_world(const Mat4& m, const Vec3& p)
{
    return Vec3(m * Vec4(p, 1.0f));
}

// The corners of triangle t, wound counter-clockwise seen from outside also
// under a mirroring transform.
std::array<int, 3> outward_triangle(const std::vector<int>& indices, size_t t, bool mirrored)
{
    const int a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
    return mirrored ? std::array<int, 3>{a, c, b} : std::array<int, 3>{a, b, c};
}

// Ranges of consecutive parts that share colour and highlight.
std::vector<std::pair<size_t, size_t>> runs(const std::vector<MeshedPrimitive>& parts)
{
    std::vector<std::pair<size_t, size_t>> result;
    for (size_t i = 0; i < parts.size();) {
        size_t j = i + 1;
        while (j < parts.size() && parts[j].node->Col == parts[i].node->Col &&
               parts[j].node->spec == parts[i].node->spec)
            ++j;
        result.emplace_back(i, j);
        i = j;
    }
    return result;
}

GLuint upload(GLenum target, GLsizeiptr bytes, const void* data)
{
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(target, buffer);
    glBufferData(target, bytes, data, GL_STATIC_DRAW);
    return buffer;
}

} // namespace

MeshBatch::MeshBatch(const std::vector<MeshedPrimitive>& parts, const std::vector<Vec3>& points)
    : parts_(parts), points_(points)
{
    // Bounds in the caller's order, before grouping.
    for (const MeshedPrimitive& part : parts_) {
        Vec3 lo(FLT_MAX), hi(-FLT_MAX);
        std::vector<Vec3> corners;
        for (int index : *part.indices)
            corners.push_back(to_world(part.node->transfo, points_[size_t(index)]));
        for (const Vec3& p : corners) {
            lo = glm::min(lo, p);
            hi = glm::max(hi, p);
        }
        const Vec3 centre = 0.5f * (lo + hi);
        float radius = 0.0f;
        for (const Vec3& p : corners)
            radius = std::max(radius, glm::length(p - centre));
        bounds_.push_back({centre, radius * (1.0f + 1e-5f)});
    }
    std::stable_sort(parts_.begin(), parts_.end(), [](const MeshedPrimitive& a, const MeshedPrimitive& b) {
        const Vec3& ca = a.node->Col;
        const Vec3& cb = b.node->Col;
        return std::tie(ca.r, ca.g, ca.b, a.node->spec) < std::tie(cb.r, cb.g, cb.b, b.node->spec);
    });
    flat_ = new ShaderProgramFlat();
    phong_ = new ShaderProgramPhong();
    build_flat();
}

void MeshBatch::build_flat()
{
    std::vector<Vec3> vertices;
    std::vector<GLuint> indices;
    for (auto run : runs(parts_)) {
        const GLsizei first = GLsizei(indices.size());
        for (size_t i = run.first; i < run.second; ++i) {
            const MeshedPrimitive& part = parts_[i];
            const std::vector<int>& mesh = *part.indices;
            const int lowest = *std::min_element(mesh.begin(), mesh.end());
            const int highest = *std::max_element(mesh.begin(), mesh.end());
            const GLuint base = GLuint(vertices.size());
            for (int p = lowest; p <= highest; ++p)
                vertices.push_back(to_world(part.node->transfo, points_[size_t(p)]));
            const bool mirrored = mirrors(part.node->transfo);
            for (size_t t = 0; t < mesh.size() / 3; ++t)
                for (int corner : outward_triangle(mesh, t, mirrored))
                    indices.push_back(base + GLuint(corner - lowest));
        }
        const Node* node = parts_[run.first].node;
        flat_ranges_.push_back({node->Col, node->spec, first, GLsizei(indices.size()) - first});
    }

    glGenVertexArrays(1, &flat_vao_);
    glBindVertexArray(flat_vao_);
    upload(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(Vec3) * vertices.size()), vertices.data());
    glEnableVertexAttribArray(GLuint(flat_->idOfVertexAttribute));
    glVertexAttribPointer(GLuint(flat_->idOfVertexAttribute), 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Recorded in the vertex array, unlike the mesh store's.
    upload(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(sizeof(GLuint) * indices.size()), indices.data());
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void MeshBatch::build_lit()
{
    // Every triangle its own three corners, for a normal of its own.
    struct LitVertex
    {
        Vec3 position;
        Vec3 normal;
    };
    std::vector<LitVertex> vertices;
    for (auto run : runs(parts_)) {
        const GLsizei first = GLsizei(vertices.size());
        for (size_t i = run.first; i < run.second; ++i) {
            const MeshedPrimitive& part = parts_[i];
            const bool mirrored = mirrors(part.node->transfo);
            for (size_t t = 0; t < part.indices->size() / 3; ++t) {
                const std::array<int, 3> corners = outward_triangle(*part.indices, t, mirrored);
                Vec3 p[3];
                for (int k = 0; k < 3; ++k)
                    p[k] = to_world(part.node->transfo, points_[size_t(corners[size_t(k)])]);
                const Vec3 normal = glm::normalize(glm::cross(p[1] - p[0], p[2] - p[0]));
                for (const Vec3& corner : p)
                    vertices.push_back({corner, normal});
            }
        }
        const Node* node = parts_[run.first].node;
        lit_ranges_.push_back({node->Col, node->spec, first, GLsizei(vertices.size()) - first});
    }

    glGenVertexArrays(1, &lit_vao_);
    glBindVertexArray(lit_vao_);
    upload(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(LitVertex) * vertices.size()), vertices.data());
    const GLsizei stride = GLsizei(sizeof(LitVertex));
    glEnableVertexAttribArray(GLuint(phong_->idOfVertexAttribute));
    glVertexAttribPointer(GLuint(phong_->idOfVertexAttribute), 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    glEnableVertexAttribArray(GLuint(phong_->idOfNormalAttribute));
    glVertexAttribPointer(GLuint(phong_->idOfNormalAttribute), 3, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(sizeof(Vec3)));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void MeshBatch::draw_flat(const Mat4& view, const Mat4& projection) const
{
    flat_->startUseProgram();
    flat_->sendViewMatrix(view);
    flat_->sendProjectionMatrix(projection);
    glBindVertexArray(flat_vao_);
    for (const Range& range : flat_ranges_) {
        glUniform3fv(flat_->idOfColorUniform, 1, &range.colour[0]);
        glUniform3fv(flat_->idOfBColorUniform, 1, &range.colour[0]);
        glDrawElements(GL_TRIANGLES, range.count, GL_UNSIGNED_INT,
                       reinterpret_cast<const void*>(sizeof(GLuint) * size_t(range.first)));
    }
    glBindVertexArray(0);
    flat_->stopUseProgram();
}

void MeshBatch::draw_lit(const Mat4& view, const Mat4& projection, const Vec3& light_eye)
{
    if (lit_vao_ == 0)
        build_lit();
    const GLint light = glGetUniformLocation(phong_->programId(), "lightPosition");
    const GLint spec = glGetUniformLocation(phong_->programId(), "spec");
    phong_->startUseProgram();
    phong_->sendViewMatrix(view);
    phong_->sendProjectionMatrix(projection);
    glUniform3fv(light, 1, &light_eye[0]);
    glBindVertexArray(lit_vao_);
    for (const Range& range : lit_ranges_) {
        glUniform3fv(phong_->idOfColorUniform, 1, &range.colour[0]);
        glUniform3fv(phong_->idOfBColorUniform, 1, &range.colour[0]);
        glUniform1f(spec, range.spec);
        glDrawArrays(GL_TRIANGLES, range.first, range.count);
    }
    glBindVertexArray(0);
    phong_->stopUseProgram();
}
