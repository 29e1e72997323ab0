#pragma once
// The live view's program: one quad over the whole window showing a frame
// from a texture, texel for pixel, without smoothing ("frame" sampler,
// "coverage" the part of the texture the window shows).

#include "Tessera/shaderprogram.h"

class ShaderProgramFrame : public ShaderProgram
{
public:
    GLint idOfVertexAttribute;
    GLint idOfFrameUniform;
    GLint idOfCoverageUniform;

    ShaderProgramFrame();
};
