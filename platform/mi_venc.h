// MI_VENC: the hardware encoders (H.264, H.265 and JPEG).
//
// Encoded output is read as a stream: one picture, cut into packs. For H.264 and H.265 each
// pack holds one NAL unit with its 4-byte start code (u32Offset 0) and the NAL unit type in
// stDataType; a key frame is delivered as its parameter sets (VPS for H.265, SPS, PPS)
// followed by the slice(s), all in the same stream. A JPEG picture is one pack. u64PTS is the
// capture time of the picture in microseconds of CLOCK_MONOTONIC. The packs stay valid until
// MI_VENC_ReleaseStream, which must come before the next MI_VENC_GetStream.
#pragma once

#include "platform/mi_common.h"

typedef enum {
  E_MI_VENC_MODTYPE_H264E = 2,
  E_MI_VENC_MODTYPE_H265E = 3,
  E_MI_VENC_MODTYPE_JPEGE = 4,
} MI_VENC_ModType_e;

typedef enum {
  E_MI_VENC_RC_MODE_H264CBR = 1,
  E_MI_VENC_RC_MODE_H264VBR = 2,
  E_MI_VENC_RC_MODE_H264ABR = 3,
  E_MI_VENC_RC_MODE_H264FIXQP = 4,
  E_MI_VENC_RC_MODE_H264AVBR = 5,
  E_MI_VENC_RC_MODE_MJPEGCBR = 6,
  E_MI_VENC_RC_MODE_MJPEGFIXQP = 7,
  E_MI_VENC_RC_MODE_H265CBR = 8,
  E_MI_VENC_RC_MODE_H265VBR = 9,
  E_MI_VENC_RC_MODE_H265FIXQP = 10,
  E_MI_VENC_RC_MODE_H265AVBR = 11,
} MI_VENC_RcMode_e;

// NAL unit types of the packs (the codecs' own numbers).
typedef enum {
  E_MI_VENC_H264E_NALU_PSLICE = 1,
  E_MI_VENC_H264E_NALU_ISLICE = 5,
  E_MI_VENC_H264E_NALU_SEI = 6,
  E_MI_VENC_H264E_NALU_SPS = 7,
  E_MI_VENC_H264E_NALU_PPS = 8,
  E_MI_VENC_H264E_NALU_FILLER = 12,
} MI_VENC_H264eNaluType_e;
typedef enum {
  E_MI_VENC_H265E_NALU_PSLICE = 1,
  E_MI_VENC_H265E_NALU_ISLICE = 19,  // IDR picture
  E_MI_VENC_H265E_NALU_VPS = 32,
  E_MI_VENC_H265E_NALU_SPS = 33,
  E_MI_VENC_H265E_NALU_PPS = 34,
  E_MI_VENC_H265E_NALU_SEI = 39,
} MI_VENC_H265eNaluType_e;
typedef enum { E_MI_VENC_JPEGE_PACK_ECS = 5 } MI_VENC_JpegePackType_e;

struct MI_VENC_AttrH26x_t {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_U32 u32Profile;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 u32BFrameNum;
  MI_U32 u32RefNum;
};
struct MI_VENC_AttrJpeg_t {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_BOOL bSupportDCF;
  MI_U32 u32RestartMakerPerRowCnt;
};
struct MI_VENC_Attr_t {
  MI_U32 eType;  // MI_VENC_ModType_e
  union {
    MI_VENC_AttrH26x_t stAttrH264e;
    MI_VENC_AttrH26x_t stAttrH265e;
    MI_VENC_AttrJpeg_t stAttrJpeg;
  };
};

struct MI_VENC_AttrCbr_t {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32BitRate;        // bit/s
  MI_U32 u32FluctuateLevel;
};
struct MI_VENC_AttrVbr_t {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32MaxBitRate;     // bit/s
  MI_U32 u32MaxQp;
  MI_U32 u32MinQp;
};
struct MI_VENC_AttrFixQp_t {
  MI_U32 u32Gop;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32IQp;
  MI_U32 u32PQp;
};
struct MI_VENC_AttrMjpegFixQp_t {
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32Qfactor;
};
struct MI_VENC_RcAttr_t {
  MI_U32 eRcMode;  // MI_VENC_RcMode_e
  union {
    MI_VENC_AttrCbr_t stAttrH264Cbr;
    MI_VENC_AttrVbr_t stAttrH264Vbr;
    MI_VENC_AttrFixQp_t stAttrH264FixQp;
    MI_VENC_AttrVbr_t stAttrH264Avbr;
    MI_VENC_AttrMjpegFixQp_t stAttrMjpegFixQp;
    MI_VENC_AttrCbr_t stAttrH265Cbr;
    MI_VENC_AttrVbr_t stAttrH265Vbr;
    MI_VENC_AttrFixQp_t stAttrH265FixQp;
    MI_VENC_AttrVbr_t stAttrH265Avbr;
  };
};
struct MI_VENC_ChnAttr_t {
  MI_VENC_Attr_t stVeAttr;
  MI_VENC_RcAttr_t stRcAttr;
};

struct MI_VENC_ParamJpeg_t {
  MI_U32 u32Qfactor;  // 1..100
  MI_U8 au8YQt[64];
  MI_U8 au8CbCrQt[64];
  MI_U32 u32McuPerEcs;
};

struct MI_VENC_RecvPicParam_t {
  MI_S32 s32RecvPicNum;  // pictures to take, then stop receiving
};

struct MI_VENC_ChnStat_t {
  MI_U32 u32LeftPics;
  MI_U32 u32LeftStreamBytes;
  MI_U32 u32LeftStreamFrames;
  MI_U32 u32LeftStreamMillisec;
  MI_U32 u32CurPacks;       // packs of the next stream to read
  MI_U32 u32LeftRecvPics;
  MI_U32 u32LeftEncPics;
  MI_U32 u32FrmRateNum;
  MI_U32 u32FrmRateDen;
  MI_U32 u32BitRate;
};

union MI_VENC_DataType_t {
  MI_U32 enH264EType;  // MI_VENC_H264eNaluType_e
  MI_U32 enH265EType;  // MI_VENC_H265eNaluType_e
  MI_U32 enJPEGEType;  // MI_VENC_JpegePackType_e
};

struct MI_VENC_Pack_t {
  MI_PHY phyAddr;
  MI_U8* pu8Addr;
  MI_U32 u32Len;
  MI_U64 u64PTS;
  MI_BOOL bFrameEnd;
  MI_VENC_DataType_t stDataType;
  MI_U32 u32Offset;
  MI_U32 u32DataNum;
};

struct MI_VENC_Stream_t {
  MI_VENC_Pack_t* pstPack;  // the caller's array
  MI_U32 u32PackCount;      // in: size of the array; out: packs filled
  MI_U32 u32Seq;
  MI_U64 hMiSys;            // identifies the stream for the release
  MI_BOOL bKeyFrame;
  MI_U32 u32PicBytes;
};

// The SDK is a C library.
extern "C" {

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN VeChn, const MI_VENC_ChnAttr_t* pstAttr);
MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_ResetChn(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_GetChnAttr(MI_VENC_CHN VeChn, MI_VENC_ChnAttr_t* pstAttr);
MI_S32 MI_VENC_SetChnAttr(MI_VENC_CHN VeChn, const MI_VENC_ChnAttr_t* pstAttr);
MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN VeChn, MI_U32* pu32Devid);
MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN VeChn, MI_VENC_ParamJpeg_t* pstJpegParam);
MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN VeChn, const MI_VENC_ParamJpeg_t* pstJpegParam);
// Streams that may wait to be read; a picture that finds them all taken is dropped.
MI_S32 MI_VENC_SetMaxStreamCnt(MI_VENC_CHN VeChn, MI_U32 u32MaxStrmCnt);
MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN VeChn);
// Takes s32RecvPicNum pictures, then stops receiving by itself.
MI_S32 MI_VENC_StartRecvPicEx(MI_VENC_CHN VeChn, const MI_VENC_RecvPicParam_t* pstRecvParam);
MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN VeChn);
// Key frame at the next picture.
MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN VeChn, MI_BOOL bInstant);
// A descriptor that is readable while a stream waits; -1 when the channel does not exist.
MI_S32 MI_VENC_GetFd(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_CloseFd(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_Query(MI_VENC_CHN VeChn, MI_VENC_ChnStat_t* pstStat);
// s32MilliSec: 0 do not wait, -1 wait for ever, otherwise the longest wait.
MI_S32 MI_VENC_GetStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream, MI_S32 s32MilliSec);
MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream);

}  // extern "C"
