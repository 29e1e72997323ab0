#pragma once
// Shader program classes arrive with the preview.
