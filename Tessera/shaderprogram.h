#pragma once
// Base of the shader program classes: one linked program and the locations
// of its matrices. A location of -1 means the program does not use the name.

#include <GL/glew.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <stdexcept>
#include <string>

#include "Tessera/shader.h"

// A shader source that cannot be read, compiled or linked.
class ShaderError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ShaderProgram
{
public:
    GLint idOfProjectionMatrix;
    GLint idOfViewMatrix;
    GLint idOfNormalMatrix;

protected:
    GLuint m_programId;
    Shader* m_vertShader;
    Shader* m_fragShader;

public:
    ShaderProgram();
    ~ShaderProgram();
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    GLuint programId() const { return m_programId; }
    Shader* vertShader() const { return m_vertShader; }
    Shader* fragShader() const { return m_fragShader; }

    void startUseProgram() { glUseProgram(m_programId); }
    void stopUseProgram() { glUseProgram(0); }

    // Needs the program in use. Programs with a normal matrix get it too.
    void sendViewMatrix(const glm::mat4& viewMatrix)
    {
        glUniformMatrix4fv(idOfViewMatrix, 1, GL_FALSE, glm::value_ptr(viewMatrix));
        if (idOfNormalMatrix >= 0) {
            const glm::mat4 nm = glm::inverseTranspose(viewMatrix);
            glUniformMatrix4fv(idOfNormalMatrix, 1, GL_FALSE, glm::value_ptr(nm));
        }
    }

    void sendProjectionMatrix(const glm::mat4& projectionMatrix)
    {
        glUniformMatrix4fv(idOfProjectionMatrix, 1, GL_FALSE, glm::value_ptr(projectionMatrix));
    }

protected:
    // Throws ShaderError naming the file and giving the reason or driver log.
    void load(const std::string& vertexFile, const std::string& fragmentFile);
    bool printInfoLinkProgram();

private:
    std::string m_linkLog;
};
