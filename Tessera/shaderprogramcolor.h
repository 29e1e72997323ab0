#pragma once
// The plainest program: every fragment in one uniform colour.

#include "Tessera/shaderprogram.h"

class ShaderProgramColor : public ShaderProgram
{
public:
    GLint idOfVertexAttribute;
    GLint idOfColorUniform;

    ShaderProgramColor();
};
