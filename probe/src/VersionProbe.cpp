/*
 * Works out a scene's file version in two passes over the same path. The first pass opens the file
 * on its own BaseFile, compares the two leading integers and closes it again; the second lets the
 * scene-file object read the whole header. *version is written only after the second open
 * succeeds, so the caller's starting value survives a failure. When the scene-file object cannot
 * be allocated, the answer is 0 without a message.
 */
#include "VersionProbe.h"

#include <cstdio>

#include "BaseFile.h"
#include "HyperFile.h"
#include "SceneHeader.h"
#include "kit/Memory.h"

namespace probe {

int IdentifyC4dFile(const kit::Path& path, int32_t flags) {
    if ((flags & 1) == 0) {
        return 0;
    }
    kit::HookPtr<BaseFile> file = kit::NewInHookBlock<BaseFile>();
    if (file == nullptr || !file->Open(path, BaseFile::kModeRead, BaseFile::kOrderBigEndian)) {
        return 0;
    }
    int32_t magic = 0;
    int32_t ident = 0;
    // The chain stops at the first condition that fails, so magic and ident are compared only
    // after both were read.
    const bool scene = file->GetLength() > 0 && file->ReadInt32(&magic) && file->ReadInt32(&ident) &&
                       IsSceneMagic(magic) && ident == kSceneIdent;
    file->Close();
    return scene ? 1 : 0;
}

void PrintOpenFailure(int32_t error, const char* path) {
    if (error == HyperFile::kErrorHeader) {
        std::printf("\n   Read scene: FAILED (Error:%d)- unknown filetype or version:\n               \"%s\"\n",
                    error, path);
    } else {
        std::printf("\n   Read scene: FAILED (Error:%d)- Could not open file \"%s\"\n", error, path);
    }
}

int ProbeFileVersion(const char* path, int32_t* version) {
    if (path == nullptr) {
        return 0;
    }
    kit::HookPtr<HyperFile> scene = kit::NewInHookBlock<HyperFile>(nullptr);
    if (scene == nullptr) {
        return 0;
    }
    if (!kit::FileExists(kit::Path(path))) {
        std::fputs("\n   file is not existing\n   aborting...", stdout);
        return 0;
    }
    if (IdentifyC4dFile(kit::Path(path), 1) != 1) {
        std::fputs("\n   + identified : unknown file type\n   aborting...", stdout);
        return 0;
    }
    if (!scene->Open(kSceneIdent, kit::Path(path), BaseFile::kModeRead)) {
        PrintOpenFailure(scene->GetError(), path);
        return 0;
    }
    *version = scene->GetFileVersion();
    scene->Close();
    return 1;
}

}  // namespace probe
