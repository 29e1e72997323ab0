#pragma once
// A program lit by its per-vertex normals, with the normal matrix.

#include "Tessera/shaderprogram.h"

class ShaderProgramPhong : public ShaderProgram
{
public:
    GLint idOfVertexAttribute;
    GLint idOfNormalAttribute;
    GLint idOfColorUniform;
    GLint idOfBColorUniform;

    ShaderProgramPhong();
};
