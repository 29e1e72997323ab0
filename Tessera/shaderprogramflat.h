#pragma once
// The preview's program: one uniform colour per draw, "bcolor" on back faces.

#include "Tessera/shaderprogram.h"

class ShaderProgramFlat : public ShaderProgram
{
public:
    GLint idOfVertexAttribute;
    GLint idOfColorUniform;
    GLint idOfBColorUniform;

    ShaderProgramFlat();
};
