"""Asset and render-settings collection of the 3ds Max analyser.

Plain functions whose first parameter is the analyser object `Max`; the class
binds them as its own operations (``get_all_asset = assets.get_all_asset``).
"""
from maxscan.assets.records import (assembly_file_path, assembly_path,
                                    get_pathhints, get_remote_path,
                                    remove_repeated)
from maxscan.assets.scene import get_all_asset, read_ifl_list
from maxscan.assets.pointcache import get_all_cache_ext
from maxscan.assets.vray import (get_all_cache_volume, get_vray_irradmap,
                                 get_vray_lightcache_map)
from maxscan.assets.render import (Update_Vray_Properties, get_area_warn,
                                   set_render_cameras)
from maxscan.assets.simcache import (get_all_fumefx_assets,
                                     get_all_phoenix_assets,
                                     get_all_realflow_assets)

__all__ = [
    "assembly_file_path", "assembly_path", "get_pathhints", "get_remote_path",
    "remove_repeated", "get_all_asset", "read_ifl_list", "get_all_cache_ext",
    "get_all_cache_volume", "get_vray_irradmap", "get_vray_lightcache_map",
    "Update_Vray_Properties", "get_area_warn", "set_render_cameras",
    "get_all_fumefx_assets", "get_all_phoenix_assets",
    "get_all_realflow_assets",
]
